// @ts-check
// The live transcription service's messages as the stand-ins send them,
// whole: the type check holds each builder to the official SDK's message
// types, so the stand-ins cannot drift from what the service sends.

/** @typedef {import("@deepgram/sdk").Deepgram.listen.ListenV1Results} Results */
/** @typedef {import("@deepgram/sdk").Deepgram.listen.ListenV1UtteranceEnd} UtteranceEnd */
/** @typedef {import("@deepgram/sdk").Deepgram.listen.ListenV1Metadata} Metadata */

const requestId = "5a9e2d4c-0000-4000-8000-standin00001";

/**
 * A "Results" message for `transcript`, its words spread evenly over the
 * piece of audio it covers.
 * @param {string} transcript
 * @param {{ isFinal?: boolean, speechFinal?: boolean, start?: number, duration?: number }} [opts]
 * @returns {Results}
 */
export function deepgramResultMessage(transcript, { isFinal = true, speechFinal = true, start = 1, duration = 2 } = {}) {
  const tokens = transcript.split(/\s+/).filter((t) => t !== "");
  const step = tokens.length ? duration / tokens.length : 0;
  return {
    type: "Results",
    channel_index: [0, 1],
    duration,
    start,
    is_final: isFinal,
    speech_final: speechFinal,
    channel: {
      alternatives: [
        {
          transcript,
          confidence: 0.98,
          words: tokens.map((t, i) => ({
            word: t.toLowerCase().replace(/[^\p{L}\p{N}']/gu, ""),
            start: start + i * step,
            end: start + (i + 1) * step,
            confidence: 0.98,
            punctuated_word: t,
          })),
        },
      ],
    },
    metadata: {
      request_id: requestId,
      model_info: { name: "general-nova-3", version: "2025-01-01.0", arch: "nova-3" },
      model_uuid: "40bd3654-0000-4000-8000-standin00002",
    },
    from_finalize: false,
  };
}

/**
 * @param {number} [lastWordEnd]
 * @returns {UtteranceEnd}
 */
export function deepgramUtteranceEndMessage(lastWordEnd = 3) {
  return { type: "UtteranceEnd", channel: [0, 1], last_word_end: lastWordEnd };
}

/**
 * What the service sends when the stream is closed.
 * @param {number} [duration]
 * @returns {Metadata}
 */
export function deepgramMetadataMessage(duration = 3) {
  return {
    type: "Metadata",
    transaction_key: "deprecated",
    request_id: requestId,
    sha256: "0".repeat(64),
    created: "2025-01-01T00:00:00.000Z",
    duration,
    channels: 1,
  };
}

/** The same messages as the text frames the session reads. */
export const deepgramResult = (/** @type {string} */ transcript, /** @type {Parameters<typeof deepgramResultMessage>[1]} */ opts) =>
  JSON.stringify(deepgramResultMessage(transcript, opts));
export const deepgramUtteranceEnd = (/** @type {number | undefined} */ lastWordEnd) =>
  JSON.stringify(deepgramUtteranceEndMessage(lastWordEnd));
