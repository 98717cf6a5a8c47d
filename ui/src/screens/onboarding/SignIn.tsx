import { useState } from "preact/hooks";
import { submitAuth, type AuthMode } from "../../api/auth";
import { PillButton } from "../../components/PillButton";
import { useApp } from "../../state/AppContext";
import { HeadLine } from "./HeadLine";

/** Onboarding step 3: sign in with, or create, a Halvorn ID. */
export function SignIn() {
  const app = useApp();
  const [mode, setMode] = useState<AuthMode>("login");
  const [email, setEmail] = useState("");
  const [password, setPassword] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const login = mode === "login";

  const submit = async (e: Event) => {
    e.preventDefault();
    setError(null);
    setBusy(true);
    try {
      const outcome = await submitAuth(app.api, app.store, mode, email, password);
      if (outcome.ok) await app.session.completeSignIn(outcome.token);
      else setError(outcome.error);
    } finally {
      setBusy(false);
    }
  };

  const switchMode = () => {
    setMode(login ? "register" : "login");
    setError(null);
  };

  return (
    <div class="signin">
      <HeadLine text="YOUR HALVORN ID" />
      <h1 class={"ob-title" + (login ? "" : " signin__title--register")}>
        {login ? "3. Log in to Halvorn Antivirus" : "3. Create your Halvorn ID"}
      </h1>
      <p class={login ? "signin__lead" : "signin__lead signin__lead--register"}>
        {login
          ? "Use your Halvorn ID to activate your antivirus and unlock the rest of the Halvorn ecosystem."
          : "Your Halvorn ID is used across Halvorn Antivirus and the rest of the Halvorn ecosystem."}
      </p>
      <form class="signin__form" onSubmit={(e) => void submit(e)}>
        <label class="signin__field">
          <span class="signin__label">HALVORN ID EMAIL</span>
          <input
            class="signin__input"
            type="email"
            name="email"
            placeholder="Your email"
            required
            autocomplete={login ? "email" : "username"}
            value={email}
            onInput={(e) => setEmail(e.currentTarget.value)}
          />
        </label>
        <label class="signin__field">
          <span class="signin__label">PASSWORD</span>
          <input
            class="signin__input"
            type="password"
            name="password"
            placeholder="Your password"
            required
            autocomplete={login ? "current-password" : "new-password"}
            value={password}
            onInput={(e) => setPassword(e.currentTarget.value)}
          />
        </label>
        {error !== null && error !== "" && (
          <div class="signin__error" role="alert">
            {error}
          </div>
        )}
        <div class="signin__row">
          <PillButton type="submit" disabled={busy}>
            {busy ? (login ? "Logging in..." : "Creating...") : login ? "LOG IN" : "CREATE HALVORN ID"}
          </PillButton>
          <button type="button" class="signin__switch" onClick={switchMode}>
            {login ? "CREATE HALVORN ID" : "Already have a Halvorn ID? Log in"}
          </button>
        </div>
      </form>
    </div>
  );
}
