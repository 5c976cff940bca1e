declare const __PAGES_VERSION__: string;
declare module "*.md?raw" {
  const text: string;
  export default text;
}
