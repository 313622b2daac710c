// Focus mode belongs to the whole window: the frame's chrome steps aside while it is on.
import { useEffect, useState } from "react";

const EVENT = "quorel:focusModeChanged";

export function focusModeOn(): boolean {
  return document.documentElement.dataset.focusMode === "true";
}

export function setFocusMode(on: boolean): void {
  if (on) document.documentElement.dataset.focusMode = "true";
  else delete document.documentElement.dataset.focusMode;
  window.dispatchEvent(new Event(EVENT));
}

export function useFocusMode(): boolean {
  const [on, setOn] = useState(focusModeOn);
  useEffect(() => {
    const read = () => setOn(focusModeOn());
    window.addEventListener(EVENT, read);
    return () => window.removeEventListener(EVENT, read);
  }, []);
  return on;
}
