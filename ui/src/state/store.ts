// A small observable store for page state; one per window and concern, never shared between windows.
import { useCallback, useRef, useSyncExternalStore } from "react";

export type Patch<S> = Partial<S> | ((state: S) => Partial<S>);

export interface Store<S extends object> {
  get(): S;
  set(patch: Patch<S>): void;
  subscribe(listener: (state: S) => void): () => void;
  use<R>(selector: (state: S) => R): R;
}

export function shallowEqual(a: unknown, b: unknown): boolean {
  if (Object.is(a, b)) return true;
  const bothArrays = Array.isArray(a) && Array.isArray(b);
  if (!bothArrays && !(isPlainObject(a) && isPlainObject(b))) return false;
  const ka = Object.keys(a as object);
  const kb = Object.keys(b as object);
  if (ka.length !== kb.length) return false;
  for (const k of ka) {
    if (!Object.prototype.hasOwnProperty.call(b, k)) return false;
    if (!Object.is((a as Record<string, unknown>)[k], (b as Record<string, unknown>)[k])) return false;
  }
  return true;
}

function isPlainObject(v: unknown): v is Record<string, unknown> {
  if (v === null || typeof v !== "object") return false;
  const proto = Object.getPrototypeOf(v);
  return proto === Object.prototype || proto === null;
}

export function createStore<S extends object>(initial: S): Store<S> {
  let state = initial;
  const listeners: Array<(s: S) => void> = [];

  const get = () => state;
  const set = (patch: Patch<S>) => {
    const p = typeof patch === "function" ? patch(state) : patch;
    if (!p) return;
    let changed = false;
    for (const k of Object.keys(p) as Array<keyof S>) {
      if (!Object.is(state[k], p[k])) {
        changed = true;
        break;
      }
    }
    if (!changed) return;
    state = { ...state, ...p };
    for (const l of [...listeners]) l(state);
  };
  const subscribe = (listener: (s: S) => void) => {
    listeners.push(listener);
    return () => {
      const i = listeners.indexOf(listener);
      if (i >= 0) listeners.splice(i, 1);
    };
  };

  function use<R>(selector: (s: S) => R): R {
    const last = useRef<{ value: R } | null>(null);
    const getSnapshot = useCallback(() => {
      const next = selector(state);
      if (last.current && shallowEqual(last.current.value, next)) return last.current.value;
      last.current = { value: next };
      return next;
    }, [selector]);
    return useSyncExternalStore(subscribe, getSnapshot, getSnapshot);
  }

  return { get, set, subscribe, use };
}
