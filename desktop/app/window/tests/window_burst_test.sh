#!/usr/bin/env bash
# An answer that arrives all at once, through the window's ipc channel: `tavrin run` under Xvfb with
# a private session bus; a local model server sends every delta of a chat answer at once; the call is
# typed into the page, which shows every delta and then the answer.
#   window_burst_test.sh TAVRIN
set -u
. "$(dirname "$0")/window_session.sh"
TAVRIN=$1
DELTAS=10000
# The page's whole text, copied as a user would.
page_text() {
  focus "$1"
  xdotool key ctrl+a ctrl+c
  sleep 0.2
  xclip -o -selection clipboard 2>/dev/null
}
answered() { page_text "$1" | grep -q '^null$'; }

# The local model server: every delta of the answer (about 530 bytes each) in one write.
python3 - "$work/model.port" "$DELTAS" <<'EOF' & pids+=($!)
import http.server, json, sys
port_file, deltas = sys.argv[1], int(sys.argv[2])
body = b"".join(b"data: " + json.dumps({"choices": [{"delta": {"content": "%08d %s" % (i, "w" * 500)}}]}).encode() + b"\n\n"
                for i in range(deltas)) + b"data: [DONE]\n\n"
class Chat(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"
    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", 0)))
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *a):
        pass
server = http.server.HTTPServer(("127.0.0.1", 0), Chat)
open(port_file + ".tmp", "w").write(str(server.server_address[1]))
__import__("os").rename(port_file + ".tmp", port_file)
server.serve_forever()
EOF
wait_for test -s "$work/model.port" || { fail "the model server did not start"; exit 1; }
port=$(cat "$work/model.port")

"$TAVRIN" run >"$work/run.out" 2>&1 & app=$!; pids+=($app)
window_of main '^Tavrin$' $app || no_window "main window not shown" "$work/run.out" $app
wait_for logged "[Window] Page loaded in window main" || fail "page not loaded"
sleep 1  # the page asks for the command list through ipc once loaded
"$TAVRIN" invoke llm_save_custom_endpoint \
  "{\"endpoint\":{\"id\":\"local\",\"name\":\"Local\",\"baseUrl\":\"http://127.0.0.1:$port/v1\",\"apiKey\":null,\"models\":[\"m\"]}}" \
  >/dev/null || fail "llm_save_custom_endpoint"

start=$SECONDS
if ! type_call "$main" llm_chat_stream '{"endpointId":"local","model":"m","messages":[{"role":"user","content":"hi"}],"options":null,"onEvent":1}'; then
  fail "the page did not take the call"
elif wait_for answered "$main"; then
  ok "the answer came after the burst ($((SECONDS - start)) s)"
else
  fail "no answer"
fi
text=$(page_text "$main")
got=$(printf '%s\n' "$text" | grep -F 'channel 1: {"event":"delta"' | grep -o '"content":"[0-9]\{8\}' | sort -u | wc -l)
[ "$got" -eq "$DELTAS" ] && ok "the page shows every delta: $got" || fail "the page shows $got of $DELTAS deltas"
rss=$(awk '/VmHWM/{print $2}' /proc/$app/status)
echo "window channel: $DELTAS deltas, instance peak RSS $((rss / 1024)) MB"
"$TAVRIN" invoke force_exit >/dev/null
wait $app 2>/dev/null
[ $failures -eq 0 ] && echo "all burst checks passed" || { echo "$failures failure(s)"; for f in "$log_dir"/*; do tail -n 30 "$f"; done; }
exit $failures
