declare const __PAGES_VERSION__: string;
declare module "*.md?raw" {
  const text: string;
  export default text;
}
interface ImportMetaEnv {
  readonly VITE_TOLVEX_RELAY_URL?: string;
}
