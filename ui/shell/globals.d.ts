// What the scripts the shell injects find in WebKit's script worlds.
interface Window {
  webkit?: { messageHandlers?: { halvorn?: { postMessage(message: string): Promise<unknown> } } };
  __HALVORN__?: unknown;
}
