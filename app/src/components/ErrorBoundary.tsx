import { Component, type ErrorInfo, type ReactNode } from 'react';
import { he } from '@tovelin/shared-config';
import { Button } from './ui/Button';

interface State {
  failed: boolean;
}

/** Shows the crash card in place of a subtree whose rendering failed; reloading starts the window afresh. */
export class ErrorBoundary extends Component<{ children: ReactNode }, State> {
  override state: State = { failed: false };

  static getDerivedStateFromError(): State {
    return { failed: true };
  }

  override componentDidCatch(error: unknown, _info: ErrorInfo): void {
    const name = error instanceof Error ? error.name : typeof error;
    console.error('render_error', name);
  }

  override render(): ReactNode {
    if (!this.state.failed) return this.props.children;
    return (
      <div className="crash-screen">
        <div className="ui-card crash-card">
          <h1 className="crash-title">{he.errors.crashTitle}</h1>
          <p>{he.errors.crashBody}</p>
          <Button onClick={() => window.location.reload()}>{he.errors.reload}</Button>
        </div>
      </div>
    );
  }
}
