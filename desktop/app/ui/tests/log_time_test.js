// The page's log gives its times in the language the page gives the log (zh-CN: "14:07:25"), whatever
// the browser's own locale: app.js runs in a small stand-in of the document that index.html describes.
//   node log_time_test.js UI_FOLDER
"use strict";
const fs = require("fs");
const path = require("path");
const vm = require("vm");

const dir = process.argv[2];
const html = fs.readFileSync(path.join(dir, "index.html"), "utf8");
const script = fs.readFileSync(path.join(dir, "app.js"), "utf8");
const langOf = (id) => {
  const m = html.match(new RegExp(`<[^>]*\\bid="${id}"[^>]*>`));
  const lang = m && m[0].match(/\blang="([^"]*)"/);
  return lang ? lang[1] : "";
};
const node = (id) => ({
  id, lang: langOf(id), value: "", textContent: "", dataset: {}, children: [],
  addEventListener() {}, prepend(c) { this.children.unshift(c); }, replaceChildren() { this.children = []; },
});
const elements = new Map();
const document = {
  getElementById: (id) => elements.get(id) || elements.set(id, node(id)).get(id),
  createElement: () => node(""),
  addEventListener() {},
  querySelector: () => null,
};
class WebSocket { addEventListener() {} send() {} }
const context = { document, window: {}, location: { protocol: "http:", host: "127.0.0.1:1", pathname: "/", hash: "" },
                  WebSocket, URLSearchParams, setTimeout, console, JSON, Date, Map, Promise };
vm.runInNewContext(`${script}\nlog("event", "ping", {});`, context);
const line = document.getElementById("log").children[0].textContent;
// The locale of the process is the browser's stand-in: en-US, whose times end in AM or PM; zh-CN writes
// hours, minutes and seconds alone.
if (langOf("log") !== "zh-CN" || !/^\d{1,2}:\d{2}:\d{2} event ping: \{\}$/.test(line)) {
  const expected = `${new Date().toLocaleTimeString(langOf("log") || undefined)} event ping: {}`;
  console.error(`FAIL: the log line is "${line}", expected the time as ${langOf("log") || "(no lang)"} writes it: "${expected}"`);
  process.exit(1);
}
console.log(`ok: ${line}`);
