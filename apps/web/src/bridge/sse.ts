// Incremental reader for text/event-stream bodies. Network chunks may split a
// line, a CRLF pair or a multi-byte character anywhere, so nothing is decided
// until a full line has arrived.

export interface SseMessage {
  event: string;
  data: string;
  id: string | null;
}

export class SseParser {
  private readonly decoder = new TextDecoder("utf-8");
  private buffer = "";
  private skipLeadingNewline = false;
  private eventName = "";
  private dataLines: string[] = [];
  private lastId: string | null = null;

  /** Feeds one chunk and returns the messages it completed. */
  push(chunk: Uint8Array | string): SseMessage[] {
    this.buffer += typeof chunk === "string" ? chunk : this.decoder.decode(chunk, { stream: true });
    const messages: SseMessage[] = [];
    let start = 0;
    for (let i = 0; i < this.buffer.length; i += 1) {
      const ch = this.buffer[i];
      if (ch === "\n" && this.skipLeadingNewline && i === start) {
        // Second half of a CRLF whose CR ended the previous chunk.
        this.skipLeadingNewline = false;
        start = i + 1;
        continue;
      }
      this.skipLeadingNewline = false;
      if (ch !== "\n" && ch !== "\r") continue;
      this.line(this.buffer.slice(start, i), messages);
      if (ch === "\r") {
        if (i + 1 < this.buffer.length) {
          if (this.buffer[i + 1] === "\n") i += 1;
        } else {
          this.skipLeadingNewline = true;
        }
      }
      start = i + 1;
    }
    this.buffer = this.buffer.slice(start);
    return messages;
  }

  private line(line: string, out: SseMessage[]): void {
    if (line === "") {
      if (this.dataLines.length > 0) {
        out.push({ event: this.eventName || "message", data: this.dataLines.join("\n"), id: this.lastId });
      }
      this.eventName = "";
      this.dataLines = [];
      return;
    }
    if (line.startsWith(":")) return;
    const colon = line.indexOf(":");
    const field = colon === -1 ? line : line.slice(0, colon);
    let value = colon === -1 ? "" : line.slice(colon + 1);
    if (value.startsWith(" ")) value = value.slice(1);
    switch (field) {
      case "event":
        this.eventName = value;
        break;
      case "data":
        this.dataLines.push(value);
        break;
      case "id":
        if (!value.includes("\0")) this.lastId = value;
        break;
      default:
        // "retry" and unknown fields: the client keeps its own back-off.
        break;
    }
  }
}
