import { describe, expect, it } from "vitest";
import { fakeBridge, makeController, noLogic } from "../fakes";
import { OPEN_DETECTION, QUARANTINED, flush, quietPage } from "./fixtures";

quietPage();

describe("threats and quarantine", () => {
  it("the lists follow the core's record from the start, and a refresh waits for the answer", async () => {
    let detections: unknown[] = [OPEN_DETECTION];
    const fake = fakeBridge({
      read_session_token: null,
      "autostart.is_enabled": true,
      list_detections: () => detections,
      list_quarantine: [],
    });
    const { controller, store } = makeController({ bridge: fake.bridge });
    await controller.start();
    await flush();
    expect(controller.threats.getState().threats.map((t) => t.filePath)).toEqual([OPEN_DETECTION.path]);
    expect(controller.scans.getState().status).toBe("at_risk");
    expect(JSON.parse(store.getItem("halvorn_threats") ?? "[]")).toHaveLength(1);

    detections = [];
    await controller.threats.refresh();
    expect(controller.threats.getState().threats).toEqual([]);
    controller.dispose();
  });

  it("a core that cannot read its record leaves the cached list shown, and says so", async () => {
    const fake = fakeBridge({ read_session_token: null, "autostart.is_enabled": true });
    const cached = { ...QUARANTINED, id: 7 };
    const { controller } = makeController({
      bridge: fake.bridge,
      store: { halvorn_quarantine: JSON.stringify([cached]) },
    });
    await controller.start();
    await flush();
    expect(controller.threats.getState().quarantine).toEqual([cached]);
    expect(console.error).toHaveBeenCalledWith(
      "Could not read the record of detections:",
      expect.stringContaining("list_detections"),
    );
    controller.dispose();
  });

  it("the delete dialog opens only for a row the quarantine lists", () => {
    const logic = noLogic();
    const { controller } = makeController({ logic, store: { halvorn_quarantine: JSON.stringify([QUARANTINED]) } });
    controller.threats.askDelete(99);
    expect(controller.threats.getState()).toMatchObject({ deleteDialogOpen: false, pendingDeleteId: null });
    controller.threats.askDelete(QUARANTINED.id);
    expect(controller.threats.getState()).toMatchObject({ deleteDialogOpen: true, pendingDeleteId: QUARANTINED.id });
    controller.threats.cancelDelete();
    expect(controller.threats.getState().deleteDialogOpen).toBe(false);
    expect(logic.confirmDelete).not.toHaveBeenCalled();
  });
});
