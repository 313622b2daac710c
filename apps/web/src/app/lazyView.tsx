import { lazy, Suspense, type ComponentType } from "react";
import { LoadingScreen } from "./LoadingScreen";

/**
 * A screen whose code is fetched when it is first shown. A failed fetch reaches the
 * route's error view, which applies the reload rule.
 */
export function lazyView<P extends object>(load: () => Promise<ComponentType<P>>): ComponentType<P> {
  const Lazy = lazy(async () => ({ default: await load() }));
  function LazyView(props: P) {
    return (
      <Suspense fallback={<LoadingScreen />}>
        <Lazy {...props} />
      </Suspense>
    );
  }
  return LazyView;
}
