import { en } from "./en";

export const TABLES: Record<string, Record<string, string>> = {
  en,
};
