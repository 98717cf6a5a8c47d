import { render } from "preact";
import "@fontsource/poppins/latin-300.css";
import "@fontsource/poppins/latin-400.css";
import "@fontsource/poppins/latin-500.css";
import "@fontsource/poppins/latin-600.css";
import "@fontsource/poppins/latin-600-italic.css";
import "@fontsource/poppins/latin-700.css";
import "./styles/tokens.css";
import "./styles/base.css";
import "./styles/states.css";
import { App } from "./App";
import { AppProvider } from "./state/AppContext";
import { createAppController } from "./state/create";

const controller = createAppController();
render(
  <AppProvider controller={controller}>
    <App />
  </AppProvider>,
  document.getElementById("root") as HTMLElement,
);
// The first full screen is drawn in the frame after the one its render was queued for; the mark
// tells how long the window took to show it (the app's bench reads it).
void controller
  .start()
  .then(() => requestAnimationFrame(() => requestAnimationFrame(() => performance.mark("halvorn:first-full-paint"))));
