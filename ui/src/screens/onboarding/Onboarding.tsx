import type { ComponentChildren } from "preact";
import { PillButton } from "../../components/PillButton";
import { HASH_CHECK_BASE_URL, VENDOR_HOSTING, VENDOR_PRIVACY_LAW } from "../../config";
import { fingerprintDestination } from "../../logic/claims";
import { useApp } from "../../state/AppContext";
import type { Screen } from "../../state/types";
import { HeadLine } from "./HeadLine";
import { SignIn } from "./SignIn";
import "./onboarding.css";

type Step = Extract<Screen, `onboarding_step${number}`>;

const STEPS: readonly Step[] = ["onboarding_step1", "onboarding_step2", "onboarding_step3", "onboarding_step4"];

function Item(props: { children: ComponentChildren }) {
  return (
    <li class="ob-item">
      <img src="/blue-tick.svg" alt="" width={14} height={10} />
      <span>{props.children}</span>
    </li>
  );
}

function Step1() {
  return (
    <>
      <HeadLine text="WELCOME" white />
      <h1 class="ob-title">1. What Halvorn Antivirus does</h1>
      <p class="ob-lead">
        Keeps your computer safe — <em>automatically</em>.
      </p>
      <p class="ob-body" data-testid="ob-body">
        Halvorn Antivirus checks every new or changed file in your Downloads, Documents and Desktop the moment it
        arrives, and tells you at once when one is dangerous. You decide what happens to it: nothing is moved or deleted
        without you.
      </p>
      <ul class="ob-list" data-testid="ob-list">
        <Item>Detects known malware</Item>
        <Item>Finds threats the moment they arrive</Item>
        <Item>Real-time protection</Item>
      </ul>
      <div class="ob-closing">
        <p class="ob-closing__line ob-w500">Protection runs quietly in the background.</p>
        <p class="ob-closing__line ob-start-login" data-testid="starts-at-login">
          It starts by itself when you log in. You can switch that off in Settings.
        </p>
      </div>
    </>
  );
}

function Step2() {
  return (
    <>
      <HeadLine text="PRIVACY" />
      <h1 class="ob-title">2. How Halvorn protects you</h1>
      <p class="ob-lead">Your files never leave your computer.</p>
      <p class="ob-body" data-testid="ob-body">
        Halvorn Antivirus checks each file by its fingerprint, a short code computed from the file's contents. Only a
        fingerprint of each file leaves your device, with the file's size and type, never its content.
      </p>
      <ul class="ob-list" data-testid="ob-list">
        <Item>Files stay on your device</Item>
        <Item>{fingerprintDestination(HASH_CHECK_BASE_URL)}</Item>
        <Item>Open-source client (fully transparent)</Item>
        <Item>Scanning engine checked automatically for security flaws</Item>
        {VENDOR_HOSTING.trim() !== "" && <Item>{VENDOR_HOSTING}</Item>}
      </ul>
      <div class="ob-closing">
        {VENDOR_PRIVACY_LAW.trim() !== "" && (
          <p class="ob-closing__line ob-w500 ob-gap8" data-testid="vendor-privacy-law">
            {VENDOR_PRIVACY_LAW}
          </p>
        )}
        <p class="ob-closing__line ob-w500">Private. Transparent. Secure.</p>
      </div>
    </>
  );
}

function Step4() {
  return (
    <>
      <HeadLine text="PERMISSIONS" />
      <h1 class="ob-title">4. What Halvorn needs</h1>
      <p class="ob-lead">We need permission to protect your device.</p>
      <p class="ob-body" data-testid="ob-body">
        To check them for threats, Halvorn Antivirus reads the files in your Downloads, Documents and Desktop and
        computes their fingerprints. It uses what it reads for nothing else.
      </p>
      <ul class="ob-list" data-testid="ob-list">
        <Item>Your files are read only to compute their fingerprints</Item>
        <Item>We do not upload your files</Item>
        <Item>Only fingerprints, with each file's size and type, are sent to be checked</Item>
        <Item>Nothing is moved or deleted without you</Item>
      </ul>
      <div class="ob-closing">
        <p class="ob-closing__line ob-w600">Allow access to stay protected.</p>
      </div>
    </>
  );
}

/** The four-step onboarding frame; step 3 is the sign-in form. */
export function Onboarding(props: { step: Step }) {
  const app = useApp();
  const { step } = props;
  return (
    <div class="ob-frame" data-step={step}>
      <div class="ob-row">
        <img class="ob-picture" src="/App.png" alt="Onboarding" width={502} height={471} />
        <div class="ob-column">
          {step === "onboarding_step1" && <Step1 />}
          {step === "onboarding_step2" && <Step2 />}
          {step === "onboarding_step3" && <SignIn />}
          {step === "onboarding_step4" && <Step4 />}
        </div>
      </div>
      <div class="ob-bars" aria-hidden="true">
        {STEPS.map((s) => (
          <span key={s} class={"ob-bar" + (s === step ? " ob-bar--current" : "")} />
        ))}
      </div>
      <div class="ob-action">
        {(step === "onboarding_step1" || step === "onboarding_step2") && (
          <PillButton class="ob-next" onClick={() => app.session.next()}>
            NEXT
          </PillButton>
        )}
        {step === "onboarding_step4" && (
          <PillButton class="ob-allow" onClick={() => void app.session.allow()}>
            ALLOW
          </PillButton>
        )}
      </div>
    </div>
  );
}
