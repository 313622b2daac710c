import { Navigate, type RouteObject } from "react-router";
import { lazyView } from "./lazyView";

// Screens of the frame, fetched when first shown.
const SettingsLayout = lazyView(() => import("../features/settings/SettingsLayout").then((m) => m.SettingsLayout));
const GeneralSettings = lazyView(() => import("../features/settings/GeneralSettings").then((m) => m.GeneralSettings));
const DesktopSettings = lazyView(() => import("../features/settings/DesktopSettings").then((m) => m.DesktopSettings));
const SyncSettings = lazyView(() => import("../features/settings/SyncSettings").then((m) => m.SyncSettings));
const AccountSettings = lazyView(() => import("../features/settings/AccountSettings").then((m) => m.AccountSettings));
const DiagnosticsSettings = lazyView(() => import("../features/settings/DiagnosticsSettings").then((m) => m.DiagnosticsSettings));
const SignInScreen = lazyView(() => import("../features/auth/SignInScreen").then((m) => m.SignInScreen));
const SignUpScreen = lazyView(() => import("../features/auth/SignUpScreen").then((m) => m.SignUpScreen));

/** /settings/… inside the main layout. */
export const settingsRoutes: RouteObject[] = [
  {
    path: "settings",
    element: <SettingsLayout />,
    children: [
      { index: true, element: <Navigate to="general" replace /> },
      { path: "general", element: <GeneralSettings /> },
      { path: "desktop", element: <DesktopSettings /> },
      { path: "sync", element: <SyncSettings /> },
      { path: "account", element: <AccountSettings /> },
      { path: "diagnostics", element: <DiagnosticsSettings /> },
    ],
  },
  // The diagnostics screen's older address.
  { path: "diagnostics", element: <Navigate to="/settings/diagnostics" replace /> },
];

/** Full-window screens without the main layout. */
export const authRoutes: RouteObject[] = [
  { path: "/login", element: <SignInScreen /> },
  { path: "/signup", element: <SignUpScreen /> },
];
