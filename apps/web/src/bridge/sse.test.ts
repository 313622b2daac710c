import { describe, expect, it } from "vitest";
import { SseParser } from "./sse";

const stream = 'event: quorel-folder-sync-change\r\ndata: {"a":1}\r\n\r\n: keep-alive\n\nevent: two\ndata: {"text":"bl\u00e5b\u00e6r"}\n\n';

function feedAll(chunks: Array<string | Uint8Array>) {
  const parser = new SseParser();
  return chunks.flatMap((chunk) => parser.push(chunk));
}

describe("SseParser", () => {
  const expected = [
    { event: "quorel-folder-sync-change", data: '{"a":1}', id: null },
    { event: "two", data: '{"text":"blåbær"}', id: null },
  ];

  it("gives the same messages however the bytes are split", () => {
    const bytes = new TextEncoder().encode(stream);
    expect(feedAll([bytes])).toEqual(expected);
    // Every single split point, including inside CRLF pairs and inside multi-byte characters.
    for (let cut = 1; cut < bytes.length; cut += 1) {
      expect(feedAll([bytes.slice(0, cut), bytes.slice(cut)]), `split at ${cut}`).toEqual(expected);
    }
    expect(feedAll(Array.from(bytes, (b) => Uint8Array.of(b)))).toEqual(expected);
  });

  it("joins multi-line data, defaults the event name and skips comments", () => {
    const messages = feedAll([": hello\n", "data: first\ndata:second\n", "data:  third\n\n"]);
    expect(messages).toEqual([{ event: "message", data: "first\nsecond\n third", id: null }]);
  });

  it("dispatches nothing for a block without data or an unterminated block", () => {
    expect(feedAll(["event: lonely\n\n", ":only a comment\n\n", "event: x\ndata: 1\n"])).toEqual([]);
  });

  it("accepts bare CR line endings and keeps the last id", () => {
    expect(feedAll(["id: 7\revent: e\rdata: {}\r\r"])).toEqual([{ event: "e", data: "{}", id: "7" }]);
  });
});
