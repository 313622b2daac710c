// Measures text on a thread of its own. The fonts a measurement opens (the emoji font the
// type icons need, the bold face of the headings) are kept by the browser for the whole
// page, so the first palette that shows them no longer searches and opens them inside
// its key press.
interface Job {
  fonts: string[];
  text: string;
}

onmessage = (e: MessageEvent<Job>) => {
  const context = typeof OffscreenCanvas === "undefined" ? null : new OffscreenCanvas(1, 1).getContext("2d");
  if (context)
    for (const font of e.data.fonts) {
      context.font = font;
      context.measureText(e.data.text);
    }
  close();
};
