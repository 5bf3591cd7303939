// A warning that outlives the import screen: once the service took an import, the screen goes on
// to the processing screen, and what went wrong with the local copy is told there.
import { create } from 'zustand';
import { Toast } from '../../components/ui';

interface ImportNoticeState {
  message: string | null;
  show(message: string): void;
  clear(): void;
}

export const useImportNotice = create<ImportNoticeState>((set) => ({
  message: null,
  show: (message) => set({ message }),
  clear: () => set({ message: null }),
}));

export function ImportNoticeToast() {
  const message = useImportNotice((s) => s.message);
  return <Toast message={message} tone="error" onDismiss={() => useImportNotice.getState().clear()} />;
}
