// The stand-ins speak the services' real formats: their streams, served
// over loopback by the AI stand-in, are read by the official Anthropic and
// Google clients, and the C++ tests' Deepgram messages have the shape of the
// ones the type check holds to the Deepgram SDK's types. This covers both
// the JavaScript builders and the C++ ones (through service_stream_samples).
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { request } from "node:https";
import { dirname, join } from "node:path";
import { Readable } from "node:stream";
import Anthropic from "@anthropic-ai/sdk";
import { GoogleGenAI } from "@google/genai";
import { binary } from "./harness.mjs";
import { deepgramMetadataMessage, deepgramResultMessage, deepgramUtteranceEndMessage } from "./deepgram_messages.mjs";
import { anthropicError, anthropicMessageStart, anthropicStream, anthropicText, anthropicTextStart, geminiChunk, geminiStream, makeCertificate, startAiPeer } from "../../tests/peers/ai_peer.mjs";

const samplesTool = process.env.QUORVINEL_STREAM_SAMPLES ?? join(dirname(binary), "tests", "service_stream_samples");

let cert, peer, samples;

before(async () => {
  cert = makeCertificate();
  peer = await startAiPeer(cert);
  samples = JSON.parse(execFileSync(samplesTool, { encoding: "utf8" }));
});

after(async () => {
  await peer?.close();
  cert?.remove();
});

/** fetch over node:https, trusting only the stand-in's certificate. */
function loopbackFetch(input, init = {}) {
  const url = new URL(typeof input === "string" || input instanceof URL ? input : input.url);
  assert.equal(url.hostname, "127.0.0.1", "the clients reach only the stand-in");
  return new Promise((resolve, reject) => {
    const headers = Object.fromEntries(new Headers(init.headers ?? {}).entries());
    const req = request(url, { method: init.method ?? "GET", headers, ca: cert.cert }, (res) => {
      const h = new Headers();
      for (const [k, v] of Object.entries(res.headers)) if (v !== undefined) h.set(k, Array.isArray(v) ? v.join(", ") : v);
      resolve(new Response(Readable.toWeb(res), { status: res.statusCode, headers: h }));
    });
    req.on("error", reject);
    if (init.body) req.write(init.body);
    req.end();
  });
}

const anthropic = () => new Anthropic({ apiKey: "sk-ant-standin-0000000000", baseURL: peer.origin, fetch: loopbackFetch, maxRetries: 0 });

/** The official client's final message for one served body; every event goes through its parser. */
async function anthropicMessage(body) {
  peer.respond(() => ({ pieces: Array.isArray(body) ? body : [body] }));
  const events = [];
  const stream = anthropic().messages.stream({ model: "claude-haiku-5-5", max_tokens: 2000, messages: [{ role: "user", content: "q" }] });
  stream.on("streamEvent", (e) => events.push(e.type));
  const message = await stream.finalMessage();
  return { message, events };
}

const textOf = (message) => message.content.filter((b) => b.type === "text").map((b) => b.text).join("");

test("the Anthropic stand-in's streams read as whole messages through the official client", async () => {
  const cases = [
    ...samples.anthropic.map((s) => ({
      name: `C++ ${s.name}`, body: s.body, text: s.text, stop: s.stop_reason, web: s.web_search,
      usage: { input_tokens: s.input_tokens, cache_read_input_tokens: s.cache_read_input_tokens, output_tokens: s.output_tokens },
    })),
    {
      name: "JS text", body: anthropicStream(["[notes]\n- Teams pay", " $49"], { usage: { input: 800, cacheRead: 5 } }),
      text: "[notes]\n- Teams pay $49", stop: "end_turn", web: false,
      usage: { input_tokens: 800, cache_read_input_tokens: 5, output_tokens: 20 },
    },
    {
      name: "JS web search", body: anthropicStream(["[web]\n- a"], { webSearch: true, stopReason: "max_tokens", outputTokens: 7 }),
      text: "[web]\n- a", stop: "max_tokens", web: true, usage: { input_tokens: 0, cache_read_input_tokens: 0, output_tokens: 7 },
    },
  ];
  for (const c of cases) {
    const { message, events } = await anthropicMessage(c.body);
    assert.equal(textOf(message), c.text, c.name);
    assert.equal(message.stop_reason, c.stop, c.name);
    assert.equal(message.model, "claude-haiku-5-5", c.name);
    for (const [k, v] of Object.entries(c.usage)) assert.equal(message.usage[k], v, `${c.name}: ${k}`);
    assert.deepEqual(events.slice(0, 1), ["message_start"], c.name);
    assert.deepEqual(events.slice(-2), ["message_delta", "message_stop"], c.name);
    const kinds = message.content.map((b) => b.type);
    if (c.web) {
      assert.deepEqual(kinds.slice(0, 2), ["server_tool_use", "web_search_tool_result"], c.name);
      assert.deepEqual(message.content[0].input, { query: "current facts" }, `${c.name}: the search's query`);
      assert.equal(message.content[1].tool_use_id, message.content[0].id, c.name);
    } else {
      assert.ok(!kinds.includes("server_tool_use"), c.name);
    }
  }
});

test("an error event in the Anthropic stand-in's stream fails the official client with the service's error", async () => {
  const bodies = [
    ...samples.anthropic_errors.map((s) => s.body),
    [anthropicMessageStart({ input: 3 }), anthropicTextStart(), anthropicText("[notes"), anthropicError("Overloaded")],
  ];
  for (const body of bodies) {
    await assert.rejects(anthropicMessage(body), (e) => {
      assert.ok(e instanceof Anthropic.APIError, String(e));
      assert.equal(e.error?.error?.type, "overloaded_error");
      assert.equal(e.error?.error?.message, "Overloaded");
      return true;
    });
  }
});

test("the Gemini stand-in's streams read through the official client", async () => {
  const cases = [
    ...samples.gemini.map((s) => ({
      name: `C++ ${s.name}`, body: s.body, text: s.text, finish: s.finish_reason,
      queries: s.web_search_queries, prompt: s.prompt_tokens, candidates: s.candidates_tokens,
    })),
    {
      name: "JS answer", body: geminiStream(["[no", "tes]\n- We charge $49"]).join(""), text: "[notes]\n- We charge $49",
      finish: "STOP", prompt: 900, candidates: 20,
    },
    {
      name: "JS search", body: geminiChunk({ text: "[web]\n- x", finishReason: "STOP", usage: { prompt: 4, candidates: 2 }, webSearchQueries: ["q"] }),
      text: "[web]\n- x", finish: "STOP", queries: ["q"], prompt: 4, candidates: 2,
    },
  ];
  const realFetch = globalThis.fetch;
  globalThis.fetch = loopbackFetch;
  try {
    const ai = new GoogleGenAI({ apiKey: "AIza-standin-000000000000", httpOptions: { baseUrl: peer.origin, apiVersion: "v1beta" } });
    for (const c of cases) {
      peer.respond(() => ({ pieces: [c.body] }));
      const chunks = [];
      for await (const chunk of await ai.models.generateContentStream({ model: "gemini-3.5-flash-lite", contents: "q" }))
        chunks.push(chunk);
      assert.equal(chunks.map((ch) => ch.text ?? "").join(""), c.text, c.name);
      const last = chunks.at(-1);
      assert.equal(last.candidates[0].finishReason, c.finish, c.name);
      assert.equal(last.usageMetadata.promptTokenCount, c.prompt, c.name);
      assert.equal(last.usageMetadata.candidatesTokenCount, c.candidates, c.name);
      const queries = chunks.flatMap((ch) => ch.candidates?.[0]?.groundingMetadata?.webSearchQueries ?? []);
      assert.deepEqual(queries, c.queries ?? [], c.name);
      assert.ok(chunks.every((ch) => ch.modelVersion === "gemini-3.5-flash-lite" && ch.responseId), c.name);
    }
  } finally {
    globalThis.fetch = realFetch;
  }
});

/** The value's shape: object keys (sorted) and JSON types, arrays by their first element. */
function shape(v) {
  if (Array.isArray(v)) return v.length ? [shape(v[0])] : [];
  if (v === null) return "null";
  if (typeof v === "object") return Object.fromEntries(Object.keys(v).sort().map((k) => [k, shape(v[k])]));
  return typeof v;
}

test("the C++ tests' Deepgram messages have the shape the SDK's types hold the stand-in's messages to", () => {
  const typed = {
    Results: deepgramResultMessage("two words", { isFinal: true, speechFinal: false }),
    UtteranceEnd: deepgramUtteranceEndMessage(),
    Metadata: deepgramMetadataMessage(),
  };
  const seen = new Set();
  for (const message of samples.deepgram) {
    const reference = typed[message.type];
    assert.ok(reference, `a message type the service sends: ${message.type}`);
    const words = message.channel?.alternatives?.[0]?.words;
    // A result without words has nothing to compare its words with.
    const expected = words?.length === 0 ? deepgramResultMessage("", {}) : reference;
    assert.deepEqual(shape(message), shape(expected), message.type);
    seen.add(message.type);
  }
  assert.deepEqual([...seen].sort(), ["Metadata", "Results", "UtteranceEnd"]);
});
