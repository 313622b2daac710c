/// <reference types="vite/client" />

/** The interface's own version, used where the host does not report one. */
declare const __APP_VERSION__: string;
