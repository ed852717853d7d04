// Node-RED settings for the load test's comparison: no editor, no HTTP nodes, the flow file beside
// this one, warnings only. The run script passes the ports and the device count in the environment.
const path = require("path");

module.exports = {
    // FLOW picks the workload: flows.json (64-byte frames) or flows-realistic.json.
    flowFile: path.join(__dirname, process.env.FLOW || "flows.json"),
    flowFilePretty: true,
    credentialSecret: false,
    uiHost: "127.0.0.1",
    uiPort: Number(process.env.UI_PORT || 1880),
    httpAdminRoot: false,
    httpNodeRoot: false,
    disableEditor: true,
    logging: { console: { level: "warn", metrics: false, audit: false } },
    functionExternalModules: false,
    functionTimeout: 0,
    externalModules: { autoInstall: false, palette: { allowInstall: false }, modules: { allowInstall: false } },
    telemetry: { enabled: false },
    diagnostics: { enabled: false },
    runtimeState: { enabled: false },
};
