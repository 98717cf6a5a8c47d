import type { ComponentChildren } from "preact";
import { PillButton } from "../../components/PillButton";
import { useController } from "../../state/AppContext";
import type { Screen } from "../../state/types";
import { HeadLine } from "./HeadLine";
import { SignIn } from "./SignIn";
import "./onboarding.css";

type Step = Extract<Screen, `onboarding_step${number}`>;

const STEPS: readonly Step[] = ["onboarding_step1", "onboarding_step2", "onboarding_step3", "onboarding_step4"];

function Item(props: { children: ComponentChildren; icon?: "tick" | "hosted" }) {
  return (
    <li class="ob-item">
      {props.icon === "hosted" ? (
        <img src="/hosted.svg" alt="" width={20} height={20} />
      ) : (
        <img src="/blue-tick.svg" alt="" width={14} height={10} />
      )}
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
      <p class="ob-body">
        Halvorn Antivirus protects your device in real time by finding and blocking dangerous files before they can
        cause harm.
      </p>
      <ul class="ob-list">
        <Item>Detects viruses</Item>
        <Item>Blocks threats instantly</Item>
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
      <p class="ob-body">
        Halvorn Antivirus checks each file by its fingerprint, a short code computed from the file's contents. Only that
        code is sent to be checked; your files themselves are never uploaded or shared.
      </p>
      <ul class="ob-list">
        <Item>Files stay on your device</Item>
        <Item>Open-source client (fully transparent)</Item>
        <Item>Engine built securely and checked with sanitizers</Item>
        <Item icon="hosted">Hosted in Switzerland</Item>
      </ul>
      <div class="ob-closing">
        <p class="ob-closing__line ob-w500 ob-gap8">Protected by strict Swiss data-protection laws.</p>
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
      <p class="ob-body">
        To scan for threats, Halvorn Antivirus needs access to your files. This is only used to check for viruses —
        nothing else.
      </p>
      <ul class="ob-list">
        <Item>We do not read your documents</Item>
        <Item>We do not upload your files</Item>
        <Item>We only scan locally on your device</Item>
        <Item>You stay in full control</Item>
      </ul>
      <div class="ob-closing">
        <p class="ob-closing__line ob-w600">Allow access to stay protected.</p>
      </div>
    </>
  );
}

/** The four-step onboarding frame; step 3 is the sign-in form. */
export function Onboarding(props: { step: Step }) {
  const controller = useController();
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
          <PillButton class="ob-next" onClick={() => controller.next()}>
            NEXT
          </PillButton>
        )}
        {step === "onboarding_step4" && (
          <PillButton class="ob-allow" onClick={() => void controller.allow()}>
            ALLOW
          </PillButton>
        )}
      </div>
    </div>
  );
}
