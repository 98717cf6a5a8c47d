// Prints the update command exactly as the page builds it, for the shell-level tests.
import { updateCommand } from "../../ui/src/logic/update";

const [manifestUrl, publicKey, caFile] = process.argv.slice(2);
process.stdout.write(
  updateCommand(manifestUrl ?? "", publicKey ?? "", caFile ?? "") ?? "",
);
