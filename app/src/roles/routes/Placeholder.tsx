// A stand-in for a screen that is not built yet: the page title alone, so that navigation, guards
// and the frame can be used and tested before the screen exists.
import { PageHeader } from '../../components/ui/Display';

export function Placeholder({ title }: { title: string }) {
  return <PageHeader title={title} />;
}
