const bridge = window.__HALVORN__;
if (bridge && typeof bridge.invoke === "function") {
  bridge.invoke("app.version").then((v) => {
    document.getElementById("version").textContent = "Version " + v;
  });
}
