/** The line that opens every onboarding step: the shield and what the step is about. */
export function HeadLine(props: { text: string; white?: boolean }) {
  return (
    <div class={"ob-head" + (props.white ? " ob-head--white" : "")} data-testid="step-headline">
      <img src="/reala-time-protection.svg" alt="" width={15} height={19} />
      <span>{props.text}</span>
    </div>
  );
}
