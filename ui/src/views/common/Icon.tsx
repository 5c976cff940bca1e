// Small line icons drawn in SVG, so they look the same whatever fonts the system has.
const PATHS = {
  collapse: "M5 8l5 5 5-5",
  expand: "M5 12l5-5 5 5",
  play: "M7 5l8 5-8 5z",
  stop: "M6 6h8v8H6z",
  swap: "M4 7h11l-3-3M16 13H5l3 3",
  skip: "M5 5l7 5-7 5zM14 5v10",
  copy: "M7 7h9v9H7zM4 13V4h9",
  trash: "M5 6h10M8 6V4h4v2M6 6l1 10h6l1-10",
  check: "M4 10l4 4 8-8",
} as const;

export type IconName = keyof typeof PATHS;

export function Icon({ name }: { name: IconName }) {
  return (
    <svg className="icon" width="14" height="14" viewBox="0 0 20 20" aria-hidden="true" fill="none" stroke="currentColor" strokeWidth="1.8" strokeLinecap="round" strokeLinejoin="round">
      <path d={PATHS[name]} />
    </svg>
  );
}
