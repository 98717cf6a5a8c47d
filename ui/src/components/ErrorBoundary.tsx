import { Component, type ComponentChildren } from "preact";

/**
 * Catches a render error of the screens below it, so a bad value shows a message with a way
 * back instead of an empty window.
 */
export class ErrorBoundary extends Component<{ children: ComponentChildren }, { failed: boolean }> {
  override state = { failed: false };

  override componentDidCatch(error: unknown): void {
    console.error("The screen could not be shown:", error instanceof Error ? error.message : String(error));
    this.setState({ failed: true });
  }

  override render() {
    if (!this.state.failed) return this.props.children;
    return (
      <div class="page-message" role="alert">
        <h1>Something went wrong showing this screen.</h1>
        <p>Your files and lists are safe. Try again; if it happens again, restart Halvorn Antivirus.</p>
        <button type="button" class="pill" onClick={() => this.setState({ failed: false })}>
          TRY AGAIN
        </button>
      </div>
    );
  }
}
