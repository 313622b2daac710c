export {
  emit,
  hasBridge,
  initBridge,
  invoke,
  isDesktopHost,
  listen,
  listenAny,
  tryInvoke,
  waitForBridge,
  windowAction,
  type CommandArgs,
  type CommandName,
  type CommandResult,
  type HostEventName,
  type PageEventName,
} from "./client";
export type * from "./commands.gen";
export { BridgeError, hasErrorCode, JsonText, MISSING_BRIDGE_ERROR, type WindowAction } from "./transport";
