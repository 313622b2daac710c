import { describe, expect, it } from "vitest";
import type { DesktopConfig } from "../bridge";
import { devDefaultApiUrl, planConfigApply, type StorageChange, type StoredOverride } from "./configRules";

const base: DesktopConfig = {
  path: "/home/u/.local/share/com.quorel.docs/config.json",
  exists: false,
  apiUrl: null,
  debugBoot: false,
  devMode: false,
  parseError: null,
};
const none: StoredOverride = { apiUrlOverride: null, apiUrlOverrideSource: null };
const setOverride = (url: string, source: string): StorageChange[] => [
  { op: "set", key: "quorel:apiUrlOverride", value: url },
  { op: "set", key: "quorel:apiUrlOverrideSource", value: source },
];
const clearOverride: StorageChange[] = [
  { op: "remove", key: "quorel:apiUrlOverride" },
  { op: "remove", key: "quorel:apiUrlOverrideSource" },
];
const debugOff: StorageChange = { op: "remove", key: "quorel:debugBoot" };
const debugOn: StorageChange = { op: "set", key: "quorel:debugBoot", value: "1" };

describe("planConfigApply", () => {
  const cases: Array<[string, Partial<DesktopConfig>, StoredOverride, string, StorageChange[]]> = [
    [
      "apiUrl from the file wins over a stored override",
      { exists: true, apiUrl: "https://cloud.example.test" },
      { apiUrlOverride: "http://old", apiUrlOverrideSource: "desktop-dev-default" },
      "app",
      [...setOverride("https://cloud.example.test", "desktop-config"), debugOff],
    ],
    [
      "an existing file without apiUrl restores the built-in server",
      { exists: true },
      { apiUrlOverride: "https://cloud.example.test", apiUrlOverrideSource: "desktop-config" },
      "app",
      [...clearOverride, debugOff],
    ],
    [
      "a parse error keeps the stored override",
      { exists: true, parseError: "Could not parse config.json: expected value at line 1 column 1" },
      { apiUrlOverride: "https://cloud.example.test", apiUrlOverrideSource: "desktop-config" },
      "app",
      [debugOff],
    ],
    ["a release build without config.json stores no development default", {}, none, "localhost", [debugOff]],
    [
      "a development build without config.json stores the default for its host",
      { devMode: true },
      none,
      "127.0.0.1",
      [...setOverride("http://127.0.0.1:3000", "desktop-dev-default"), debugOff],
    ],
    [
      "the development default never replaces an override the user set",
      { devMode: true },
      { apiUrlOverride: null, apiUrlOverrideSource: "manual" },
      "localhost",
      [debugOff],
    ],
    [
      "the development default does not overwrite an existing override",
      { devMode: true },
      { apiUrlOverride: "http://localhost:4000", apiUrlOverrideSource: "desktop-dev-default" },
      "localhost",
      [debugOff],
    ],
    ["no development default for the host's own origin", { devMode: true }, none, "app", [debugOff]],
    [
      "a development build with a parse error leaves everything but the trace flag",
      { devMode: true, parseError: "Could not read config.json: permission denied" },
      none,
      "localhost",
      [debugOff],
    ],
    [
      "debugBoot switches the start-up trace on",
      { exists: true, debugBoot: true },
      none,
      "app",
      [...clearOverride, debugOn],
    ],
  ];

  it.each(cases)("%s", (_name, config, stored, hostname, expected) => {
    expect(planConfigApply({ ...base, ...config }, stored, hostname)).toEqual(expected);
  });
});

describe("devDefaultApiUrl", () => {
  it.each([
    ["localhost", "http://localhost:3000"],
    ["127.0.0.1", "http://127.0.0.1:3000"],
    ["::1", "http://[::1]:3000"],
    ["[::1]", "http://[::1]:3000"],
    ["app", null],
    ["example.com", null],
  ])("%s -> %s", (hostname, expected) => {
    expect(devDefaultApiUrl(hostname)).toBe(expected);
  });
});
