// A local HTTPS peer on 127.0.0.1 speaking the two AI providers' streaming
// formats. It records each request (path, headers, body) and answers it with
// the script the test set, as server-sent events sent piece by piece.
import { createServer } from "node:https";
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

/** A self-signed certificate for 127.0.0.1, made for this run. */
export function makeCertificate() {
  const dir = mkdtempSync(join(tmpdir(), "quorvinel-peer-cert-"));
  const certFile = join(dir, "cert.pem");
  const keyFile = join(dir, "key.pem");
  execFileSync("openssl", [
    "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1",
    "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", keyFile, "-out", certFile,
  ], { stdio: "ignore" });
  return {
    certFile,
    cert: readFileSync(certFile),
    key: readFileSync(keyFile),
    remove: () => rmSync(dir, { recursive: true, force: true }),
  };
}

export const sse = (payload) => `data: ${JSON.stringify(payload)}\n\n`;
export const geminiText = (text) => sse({ candidates: [{ content: { parts: [{ text }] } }] });
export const anthropicText = (text) => sse({ type: "content_block_delta", index: 0, delta: { type: "text_delta", text } });

/**
 * Starts the peer. Each response is {status, pieces: [string], delayMs} from
 * `next(request)`; pieces go out one by one with the delay between them.
 */
export async function startAiPeer({ cert, key }) {
  const requests = [];
  let next = () => ({ status: 500, pieces: ["no script"] });
  const server = createServer({ cert, key }, (req, res) => {
    const chunks = [];
    req.on("data", (c) => chunks.push(c));
    req.on("end", async () => {
      const request = { method: req.method, path: req.url, headers: req.headers, body: Buffer.concat(chunks).toString("utf8") };
      requests.push(request);
      const { status = 200, pieces = [], delayMs = 0 } = next(request);
      res.writeHead(status, { "content-type": status === 200 ? "text/event-stream" : "application/json" });
      for (const piece of pieces) {
        if (delayMs) await new Promise((r) => setTimeout(r, delayMs));
        if (res.destroyed) return;
        res.write(piece);
      }
      res.end();
    });
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return {
    port: server.address().port,
    origin: `https://127.0.0.1:${server.address().port}`,
    requests,
    respond(fn) {
      next = fn;
    },
    close: () => new Promise((resolve) => {
      server.closeAllConnections?.();
      server.close(resolve);
    }),
  };
}
