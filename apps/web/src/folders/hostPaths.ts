// Paths of the host's file commands are absolute operating-system paths. The folder
// code composes them from a handle's path and child names; a path that came from a
// Windows machine (a stored handle, a shared manifest) keeps its backslashes.

const DRIVE_PREFIX = /^[A-Za-z]:/;
const TRAILING_SEPARATORS = /[\\/]+$/;
const LEADING_SEPARATORS = /^[\\/]+/;

/** The separator a set of path parts is joined with. */
export function hostPathSeparator(parts: readonly string[]): "\\" | "/" {
  return parts.some((part) => part.includes("\\") || DRIVE_PREFIX.test(part)) ? "\\" : "/";
}

/**
 * Joins path parts: empty parts are skipped, the first keeps its leading separator
 * (the file-system root) but not its trailing ones, the others lose both.
 */
export function joinHostPath(...parts: string[]): string {
  const kept = parts.filter((part) => part !== "");
  const separator = hostPathSeparator(kept);
  return kept
    .map((part, index) =>
      index === 0 ? part.replace(TRAILING_SEPARATORS, "") : part.replace(LEADING_SEPARATORS, "").replace(TRAILING_SEPARATORS, ""),
    )
    .join(separator);
}

/** The last non-empty segment of a path, as a folder or file is shown to the user. */
export function hostDisplayName(path: string): string {
  const segments = path.split(/[\\/]/).filter((segment) => segment !== "");
  return segments[segments.length - 1] ?? path;
}
