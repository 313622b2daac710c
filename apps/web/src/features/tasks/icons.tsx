// Task list icons: icon references ("set:Name") drawn from a small set of our own line
// glyphs. An unknown reference shows the list's initial instead of nothing.
import type { ReactNode } from "react";

const GLYPHS: Record<string, ReactNode> = {
  Kanban: (
    <>
      <rect x="3" y="3" width="18" height="18" rx="2" />
      <path d="M8 7v8M12 7v4M16 7v10" />
    </>
  ),
  Heart: <path d="M12 20s-7-4.4-7-10a4 4 0 0 1 7-2.6A4 4 0 0 1 19 10c0 5.6-7 10-7 10z" />,
  BookOpen: (
    <>
      <path d="M3 5h6a3 3 0 0 1 3 3v12a2 2 0 0 0-2-2H3z" />
      <path d="M21 5h-6a3 3 0 0 0-3 3v12a2 2 0 0 1 2-2h7z" />
    </>
  ),
  Briefcase: (
    <>
      <rect x="3" y="7" width="18" height="13" rx="2" />
      <path d="M9 7V5a1 1 0 0 1 1-1h4a1 1 0 0 1 1 1v2M3 12h18" />
    </>
  ),
  ListChecks: <path d="M4 6l1.5 1.5L8 5M4 12l1.5 1.5L8 11M4 18l1.5 1.5L8 17M11 6h9M11 12h9M11 18h9" />,
  Star: <path d="M12 3l2.7 5.6 6.1.9-4.4 4.3 1 6.1L12 17l-5.4 2.9 1-6.1L3.2 9.5l6.1-.9z" />,
  Flag: <path d="M5 21V4M5 4h11l-2 4 2 4H5" />,
  Home: <path d="M3 11l9-7 9 7M5 10v10h5v-6h4v6h5V10" />,
  Calendar: (
    <>
      <rect x="3" y="5" width="18" height="16" rx="2" />
      <path d="M3 10h18M8 3v4M16 3v4" />
    </>
  ),
  Rocket: <path d="M12 15l-3-3c1.5-5 5-8 10-9-1 5-4 8.5-9 10zM9 12l-4 1 2-4h4M12 15l-1 4 4-2v-4M6 17l-2 3 3-2" />,
};

export const ICON_CHOICES = Object.keys(GLYPHS).map((name) => `lucide:${name}`);

export function ListIcon({ icon, color, name, size = 16 }: { icon: string | null; color: string; name: string; size?: number }) {
  const glyph = icon ? GLYPHS[icon.slice(icon.indexOf(":") + 1)] : undefined;
  if (!glyph) {
    return (
      <span className="task-list-initial" style={{ background: color, width: size, height: size }} aria-hidden="true">
        {name.trim().charAt(0).toUpperCase() || "·"}
      </span>
    );
  }
  return (
    <svg
      className="task-list-icon"
      width={size}
      height={size}
      viewBox="0 0 24 24"
      fill="none"
      stroke={color}
      strokeWidth="2"
      strokeLinecap="round"
      strokeLinejoin="round"
      aria-hidden="true"
    >
      {glyph}
    </svg>
  );
}
