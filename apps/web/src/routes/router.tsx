import { createBrowserRouter } from "react-router";
import { CapturePage } from "../features/capture/CapturePage";
import { DiagnosticsView } from "../features/diagnostics/DiagnosticsView";
import { ObjectView } from "../features/object/ObjectView";
import { HomeRoute } from "./HomeRoute";
import { MainLayout } from "./MainLayout";
import { NotFoundRoute } from "./NotFoundRoute";

export function createAppRouter() {
  return createBrowserRouter([
    // The small capture window shows only its form, without the main navigation.
    { path: "/capture", element: <CapturePage /> },
    {
      path: "/",
      element: <MainLayout />,
      children: [
        { index: true, element: <HomeRoute /> },
        { path: "diagnostics", element: <DiagnosticsView /> },
        { path: "object/:id", element: <ObjectView /> },
        { path: "*", element: <NotFoundRoute /> },
      ],
    },
  ]);
}
