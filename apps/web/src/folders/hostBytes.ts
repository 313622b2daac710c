// The host's file commands carry contents as JSON arrays of byte values. Conversions
// here are plain loops over preallocated storage: files of several megabytes pass
// through them, and spreading or mapping element by element costs far more.

/** Bytes as the host sends them (numbers 0 to 255) into a byte array. */
export function bytesFromHost(values: readonly number[]): Uint8Array<ArrayBuffer> {
  // The typed-array constructor copies an array of numbers in one native pass.
  return new Uint8Array(values as number[]);
}

/** A byte array as the host takes it. */
export function bytesToHost(bytes: Uint8Array): number[] {
  const out = new Array<number>(bytes.length);
  for (let i = 0; i < bytes.length; i += 1) out[i] = bytes[i] as number;
  return out;
}

const encoder = new TextEncoder();

function isBlob(data: unknown): data is Blob {
  return typeof Blob !== "undefined" && data instanceof Blob;
}

/**
 * The bytes of anything a file writer accepts: text (as UTF-8), byte arrays and other
 * binary views, binary buffers, blobs and arrays of numbers. Anything else is empty.
 */
export async function bytesOfWriteData(data: unknown): Promise<Uint8Array> {
  if (typeof data === "string") return encoder.encode(data);
  if (data instanceof Uint8Array) return data;
  if (ArrayBuffer.isView(data)) return new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
  if (data instanceof ArrayBuffer) return new Uint8Array(data);
  if (typeof SharedArrayBuffer !== "undefined" && data instanceof SharedArrayBuffer) return new Uint8Array(data);
  if (isBlob(data)) return new Uint8Array(await data.arrayBuffer());
  if (Array.isArray(data) && data.every((value) => typeof value === "number")) return Uint8Array.from(data as number[]);
  return new Uint8Array(0);
}
