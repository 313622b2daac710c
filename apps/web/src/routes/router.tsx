import { createBrowserRouter } from "react-router";
import { AppFrame } from "../app/AppFrame";
import { RouteErrorView } from "../app/ErrorViews";
import { authRoutes, settingsRoutes } from "../app/frameRoutes";
import { lazyView } from "../app/lazyView";
import { HomeRoute } from "./HomeRoute";
import { MainLayout } from "./MainLayout";
import { NotFoundRoute } from "./NotFoundRoute";

const ObjectView = lazyView(() => import("../features/object/ObjectView").then((m) => m.ObjectView));
const CapturePage = lazyView(() => import("../features/capture/CapturePage").then((m) => m.CapturePage));
const TrashScreen = lazyView(() => import("../features/trash/TrashScreen").then((m) => m.TrashScreen));
const TagsScreen = lazyView(() => import("../features/tags/TagsScreen").then((m) => m.TagsScreen));
const TagScreen = lazyView(() => import("../features/tags/TagsScreen").then((m) => m.TagScreen));
const TasksScreen = lazyView(() => import("../features/tasks/TasksScreen").then((m) => m.TasksScreen));
const ExplorerScreen = lazyView(() => import("../features/explorer/ExplorerScreen").then((m) => m.ExplorerScreen));

export function createAppRouter() {
  return createBrowserRouter([
    {
      element: <AppFrame />,
      errorElement: <RouteErrorView />,
      children: [
        // The small capture window shows only its form, without the main navigation.
        { path: "/capture", element: <CapturePage /> },
        ...authRoutes,
        {
          path: "/",
          element: <MainLayout />,
          children: [
            {
              // A failing screen shows its error view inside the layout.
              errorElement: <RouteErrorView />,
              children: [
                { index: true, element: <HomeRoute /> },
                ...settingsRoutes,
                { path: "object/:id", element: <ObjectView /> },
                { path: "tasks", element: <TasksScreen /> },
                { path: "tasks/lists/:listId", element: <TasksScreen /> },
                { path: "trash", element: <TrashScreen /> },
                { path: "tags", element: <TagsScreen /> },
                { path: "tags/:tag", element: <TagScreen /> },
                { path: "objects/:type", element: <ExplorerScreen /> },
                { path: "*", element: <NotFoundRoute /> },
              ],
            },
          ],
        },
      ],
    },
  ]);
}
