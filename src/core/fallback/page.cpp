#include "core/platform/instructions.hpp"
#include "core/fallback/page.hpp"

namespace tolvex::fallback::page {

namespace {

constexpr std::string_view kHead =
    "<meta charset=\"utf-8\">"
    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">";

constexpr std::string_view kStyle = R"css(<style>
:root{--bg:#f7f4ee;--fg:#141413;--muted:#777268;--rule:#d4cdb9;--accent:#3d5c3a;--accent-hover:#314b2f;--accent-fg:#fbfaf5;--card:#ffffff;--code-bg:#efeadc;--danger:#a23a24;--danger-bg:#f7ece4;--danger-rule:#e6cdbf;--shadow:0 24px 60px rgba(60,40,20,.10);color-scheme:light dark}
@media (prefers-color-scheme:dark){:root{--bg:#0c0c0a;--fg:#e8e6df;--muted:#8b877d;--rule:#2a2824;--accent:#4a6e46;--accent-hover:#567d51;--accent-fg:#f3f1e9;--card:#1a1916;--code-bg:#141311;--danger:#d68a78;--danger-bg:#2a1f1a;--danger-rule:#43332b;--shadow:0 20px 60px rgba(0,0,0,.5)}}
*{box-sizing:border-box}
html,body{margin:0;min-height:100%}
body{background:var(--bg);color:var(--fg);font:15px/1.55 "JetBrains Mono",ui-monospace,SFMono-Regular,Menlo,Consolas,monospace;display:flex;align-items:center;justify-content:center;min-height:100vh;padding:24px}
.card{width:100%;max-width:480px;background:var(--card);border:1px solid var(--rule);border-radius:16px;padding:30px 30px 28px;box-shadow:var(--shadow)}
.brand{display:flex;align-items:center;gap:10px;margin-bottom:22px;color:var(--fg)}
.brand-mark{width:22px;height:22px}
.brand-word{font-weight:600;letter-spacing:.02em}
h1{font-size:22px;font-weight:600;margin:0 0 4px}
.subtitle,.lead{color:var(--muted)}
.subtitle{margin:0 0 18px}
.lead{margin:0 0 20px}
.primary{background:var(--accent);color:var(--accent-fg);border:0;border-radius:10px;padding:12px 20px;font:inherit;cursor:pointer}
.primary:hover{background:var(--accent-hover)}
.ghost{display:inline-block;background:transparent;color:var(--fg);border:1px solid var(--rule);border-radius:10px;padding:11px 19px;text-decoration:none}
.row{display:flex;gap:10px;flex-wrap:wrap;margin-top:16px}
.fail-reason{background:var(--danger-bg);color:var(--danger);border:1px solid var(--danger-rule);border-radius:10px;padding:12px 14px;white-space:pre-wrap;margin:0}
.fail-output{background:var(--code-bg);font-size:12.5px;border-radius:10px;padding:12px 14px;white-space:pre-wrap;word-break:break-word;margin:12px 0 0}
.spinner{width:22px;height:22px;border:2px solid var(--rule);border-top-color:var(--accent);border-radius:50%;animation:spin .8s linear infinite;margin-bottom:12px}
@keyframes spin{to{transform:rotate(360deg)}}
@media (prefers-reduced-motion:reduce){.spinner{animation:none}}
.phase{margin:0;color:var(--muted)}
[hidden]{display:none!important}
code{background:var(--code-bg);border-radius:6px;padding:1px 6px}
</style>)css";

constexpr std::string_view kBrand =
    "<div class=\"brand\"><svg class=\"brand-mark\" viewBox=\"0 0 348 342\" aria-hidden=\"true\">"
    "<path fill=\"currentColor\" d=\"M174 0L348 100V242L174 342L0 242V100ZM174 58L52 128V214L174 284L296 214V128Z"
    "M124 150H224V182H190V256H158V182H124Z\"/></svg><span class=\"brand-word\">tolvex</span></div>";

constexpr std::string_view kScript = R"js(<script>
(function () {
  var cfg = document.getElementById("tolvex-cfg").dataset;
  var GRACE = 8000;
  var loop = 0;
  var stream = null;
  var LABELS = { pending: "Preparing\u2026", starting: "Starting\u2026", initializing: "Setting up\u2026",
    reloading: "Reloading\u2026", stopping: "Stopping\u2026", running: "Ready \u2014 loading\u2026" };
  var STAGES = { catalog_fetch: "Resolving versions", download: "Downloading Node", extract: "Extracting",
    init: "Installing" };
  function $(id) { return document.getElementById(id); }
  function label(state) { return LABELS[state] || "Starting\u2026"; }
  function sleep(ms) { return new Promise(function (r) { setTimeout(r, ms); }); }
  function show(view) {
    $("title").textContent = view === "failed" ? "Couldn't start " + cfg.name
      : view === "starting" ? "Starting " + cfg.name + "\u2026" : cfg.name;
    $("subtitle").textContent = cfg.host;
    ["down", "starting", "failed"].forEach(function (v) { $("view-" + v).hidden = v !== view; });
  }
  function closeStream() { if (stream) { stream.close(); stream = null; } }
  function phase(text) { $("phase").textContent = text; }
  function showFailure(reason, output, hasOutput) {
    loop += 1;
    closeStream();
    $("fail-reason").textContent = reason || cfg.failure || "The dev server failed to start.";
    var out = hasOutput ? (output || "") : (cfg.failureOutput || "");
    $("fail-output").textContent = out;
    $("fail-output").hidden = out === "";
    show("failed");
  }
  function openStream() {
    closeStream();
    try {
      var es = new EventSource("/_tolvex/stream");
      stream = es;
      es.onmessage = function (ev) {
        var m;
        try { m = JSON.parse(ev.data); } catch (e) { return; }
        if (m.t === "phase") phase(label(m.s));
        else if (m.t === "progress") phase((STAGES[m.stage] || m.stage) + "\u2026" + (m.pct === null || m.pct === undefined ? "" : " " + m.pct + "%"));
        else if (m.t === "done") { es.close(); if (stream === es) stream = null; }
      };
      es.onerror = function () { es.close(); if (stream === es) stream = null; };
    } catch (e) {}
  }
  async function waitForRoute(my) {
    while (my === loop) {
      try {
        var r = await fetch("/", { method: "HEAD", cache: "no-store" });
        if (!r.headers.get("x-tolvex-fallback")) { location.reload(); return; }
      } catch (e) { location.reload(); return; }
      await sleep(500);
    }
  }
  async function watch() {
    show("starting");
    var my = ++loop;
    var began = Date.now();
    var seenActive = false;
    openStream();
    while (my === loop) {
      var res;
      try { res = await fetch("/_tolvex/status", { cache: "no-store" }); }
      catch (e) { await sleep(800); continue; }
      if (my !== loop) return;
      if (!res.headers.get("x-tolvex-fallback")) { location.reload(); return; }
      var body = {};
      try { body = await res.json(); } catch (e) { body = {}; }
      var settling = !seenActive && Date.now() - began < GRACE;
      if (body.state === "running") { phase(label("running")); await waitForRoute(my); return; }
      if (body.state === "failed") {
        if (settling) { phase(label("starting")); await sleep(800); continue; }
        showFailure(body.failure, body.output, true);
        return;
      }
      if (body.state === "stopped") {
        if (settling) { phase(label("starting")); await sleep(800); continue; }
        loop += 1;
        closeStream();
        show("down");
        return;
      }
      seenActive = true;
      phase(label(body.state));
      await sleep(800);
    }
  }
  function wake() {
    try { fetch("/_tolvex/wake", { method: "POST" }).catch(function () {}); } catch (e) {}
    watch();
  }
  $("start-form").addEventListener("submit", function (ev) { ev.preventDefault(); wake(); });
  $("retry").addEventListener("click", wake);
  if (cfg.mode === "failed") showFailure(null, null, false);
  else if (cfg.mode === "starting") watch();
  else show("down");
})();
</script>)js";

} // namespace

std::string_view mode_text(Mode mode) noexcept {
    switch (mode) {
    case Mode::Down: return "down";
    case Mode::Starting: return "starting";
    case Mode::Failed: return "failed";
    }
    return "down";
}

std::string html_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 8);
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        case '/': out += "&#47;"; break;
        default: out += c;
        }
    }
    return out;
}

std::string render_app(const Resolved& project, Mode mode, std::string_view failure, std::string_view output) {
    const std::string name = html_escape(project.name);
    const std::string host = html_escape(project.host);
    const std::string id = html_escape(project.id.to_string());
    std::string doc;
    doc.reserve(12000);
    doc += "<!doctype html><html lang=\"en\"><head>";
    doc += kHead;
    doc += "<title>" + name + " \xE2\x80\x94 dev server</title>";
    doc += kStyle;
    doc += "</head><body>";
    doc += "<div id=\"tolvex-cfg\" hidden data-name=\"" + name + "\" data-host=\"" + host + "\" data-mode=\"" +
           std::string(mode_text(mode)) + "\" data-failure=\"" + html_escape(failure) +
           "\" data-failure-output=\"" + html_escape(output) + "\"></div>";
    doc += "<main class=\"card\">";
    doc += kBrand;
    doc += "<h1 id=\"title\"></h1><p id=\"subtitle\" class=\"subtitle\"></p>";
    doc += "<section class=\"view\" id=\"view-down\"><p class=\"lead\">This project's dev server isn't running. "
           "Start it here and Tolvex will run and keep it managed \xE2\x80\x94 no terminal needed.</p>"
           "<form id=\"start-form\" method=\"post\" action=\"/_tolvex/wake\">"
           "<button type=\"submit\" class=\"primary\">Start dev server</button></form></section>";
    doc += "<section class=\"view\" id=\"view-starting\" hidden><div class=\"spinner\" aria-hidden=\"true\"></div>"
           "<p id=\"phase\" class=\"phase\">Starting\xE2\x80\xA6</p></section>";
    doc += "<section class=\"view\" id=\"view-failed\" hidden><p class=\"fail-reason\" id=\"fail-reason\"></p>"
           "<pre class=\"fail-output\" id=\"fail-output\" hidden></pre><div class=\"row\">"
           "<button id=\"retry\" class=\"primary\" type=\"button\">Retry</button>";
    // The link into the desktop application, where there is one to open.
    if (const auto& texts = platform::instructions(); !texts.fallback_open_link_before_id.empty()) {
        doc += std::string(texts.fallback_open_link_before_id) + id + std::string(texts.fallback_open_link_after_id);
    }
    doc += "</div></section>";
    doc += "</main>";
    doc += kScript;
    doc += "</body></html>";
    return doc;
}

std::string render_not_found(std::string_view host) {
    std::string doc;
    doc += "<!doctype html><html lang=\"en\"><head>";
    doc += kHead;
    doc += "<title>Not a Tolvex project</title>";
    doc += kStyle;
    doc += "</head><body><main class=\"card\">";
    doc += kBrand;
    doc += "<h1>Nothing here</h1><p class=\"lead\"><code>" + html_escape(host) +
           "</code> isn't a project Tolvex manages. " + std::string(platform::instructions().not_found_hint) + "</p>";
    doc += "</main></body></html>";
    return doc;
}

} // namespace tolvex::fallback::page
