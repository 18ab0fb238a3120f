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
    keyFile,
    cert: readFileSync(certFile),
    key: readFileSync(keyFile),
    remove: () => rmSync(dir, { recursive: true, force: true }),
  };
}

export const sse = (payload) => `data: ${JSON.stringify(payload)}\n\n`;

// ---- Anthropic: every event has its `event:` line, as the Messages API sends it.

/** One Anthropic event, named after its payload's type. */
export const anthropicEvent = (payload) => `event: ${payload.type}\n${sse(payload)}`;

export const anthropicMessageStart = ({ input = 0, cacheRead = 0, cacheCreation = 0 } = {}) =>
  anthropicEvent({
    type: "message_start",
    message: {
      id: "msg_01StandIn", type: "message", role: "assistant", model: "claude-haiku-5-5", content: [],
      stop_reason: null, stop_sequence: null,
      usage: { input_tokens: input, cache_creation_input_tokens: cacheCreation, cache_read_input_tokens: cacheRead, output_tokens: 1 },
    },
  });
export const anthropicPing = () => anthropicEvent({ type: "ping" });
export const anthropicTextStart = (index = 0) =>
  anthropicEvent({ type: "content_block_start", index, content_block: { type: "text", text: "" } });
export const anthropicText = (text, index = 0) =>
  anthropicEvent({ type: "content_block_delta", index, delta: { type: "text_delta", text } });
export const anthropicBlockStop = (index = 0) => anthropicEvent({ type: "content_block_stop", index });
export const anthropicMessageDelta = (stopReason = "end_turn", outputTokens = 0) =>
  anthropicEvent({ type: "message_delta", delta: { stop_reason: stopReason, stop_sequence: null }, usage: { output_tokens: outputTokens } });
export const anthropicMessageStop = () => anthropicEvent({ type: "message_stop" });
export const anthropicError = (message, type = "overloaded_error") =>
  anthropicEvent({ type: "error", error: { type, message } });

/** The two blocks of one web search at `index` and `index + 1`: the tool call and its result. */
export const anthropicWebSearch = (index = 0, query = "current facts") => [
  anthropicEvent({
    type: "content_block_start", index,
    content_block: { type: "server_tool_use", id: "srvtoolu_01StandIn", name: "web_search", input: {} },
  }),
  anthropicEvent({ type: "content_block_delta", index, delta: { type: "input_json_delta", partial_json: JSON.stringify({ query }) } }),
  anthropicBlockStop(index),
  anthropicEvent({
    type: "content_block_start", index: index + 1,
    content_block: {
      type: "web_search_tool_result", tool_use_id: "srvtoolu_01StandIn",
      content: [{ type: "web_search_result", title: "Stand-in result", url: "https://example.com/", encrypted_content: "c3RhbmQtaW4=", page_age: null }],
    },
  }),
  anthropicBlockStop(index + 1),
];

/**
 * A whole Anthropic answer as pieces: the start, a ping, an optional web
 * search, one text block carrying `texts` (the pieces come one delta each)
 * and the end.
 */
export function anthropicStream(texts, { usage = {}, webSearch = false, stopReason = "end_turn", outputTokens = 20 } = {}) {
  const index = webSearch ? 2 : 0;
  return [
    anthropicMessageStart(usage),
    anthropicPing(),
    ...(webSearch ? anthropicWebSearch(0) : []),
    anthropicTextStart(index),
    ...texts.map((t) => anthropicText(t, index)),
    anthropicBlockStop(index),
    anthropicMessageDelta(stopReason, outputTokens),
    anthropicMessageStop(),
  ];
}

// ---- Gemini: streamGenerateContent?alt=sse, events separated by CRLF pairs as the API does.

const geminiSse = (payload) => `data: ${JSON.stringify(payload)}\r\n\r\n`;

/** One Gemini stream chunk; `finishReason`, `usage` and `webSearchQueries` only when given. */
export function geminiChunk({ text, finishReason, usage, webSearchQueries } = {}) {
  const candidate = { content: { parts: text === undefined ? [] : [{ text }], role: "model" }, index: 0 };
  if (finishReason) candidate.finishReason = finishReason;
  if (webSearchQueries)
    candidate.groundingMetadata = {
      webSearchQueries,
      searchEntryPoint: { renderedContent: "<div></div>" },
      groundingChunks: [{ web: { uri: "https://example.com/", title: "example.com" } }],
    };
  const p = usage?.prompt ?? 0;
  const c = usage?.candidates ?? 0;
  const payload = {
    candidates: [candidate],
    usageMetadata: { promptTokenCount: p, candidatesTokenCount: c, totalTokenCount: p + c, promptTokensDetails: [{ modality: "TEXT", tokenCount: p }] },
    modelVersion: "gemini-3.5-flash-lite",
    responseId: "StandInResponse",
  };
  if (!usage) delete payload.usageMetadata;
  return geminiSse(payload);
}
export const geminiText = (text) => geminiChunk({ text });

/** A whole Gemini answer: one chunk per text, the last with the finish reason and the usage. */
export function geminiStream(texts, { usage = { prompt: 900, candidates: 20 }, finishReason = "STOP", webSearchQueries } = {}) {
  return texts.map((text, i) =>
    i < texts.length - 1 ? geminiChunk({ text }) : geminiChunk({ text, finishReason, usage, webSearchQueries }),
  );
}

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
