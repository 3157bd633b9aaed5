// Build settings the panel is compiled with (see vite.config.ts).
declare const __DOCS_ORIGIN__: string;
declare const __MARKET_ORIGIN__: string;
