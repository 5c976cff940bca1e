// @vitest-environment jsdom
import { act, render } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { createStore, shallowEqual } from "./store";

describe("observable store", () => {
  it("notifies in subscription order only when a key really changes", () => {
    const s = createStore({ a: 1, b: NaN as number, z: 0 });
    const seen: string[] = [];
    s.subscribe(() => seen.push("first"));
    const off = s.subscribe(() => seen.push("second"));
    s.set({ a: 1, b: NaN });
    expect(seen).toEqual([]);
    s.set({ z: -0 });
    expect(seen).toEqual(["first", "second"]);
    off();
    s.set((st) => ({ a: st.a + 1 }));
    expect(seen).toEqual(["first", "second", "first"]);
    expect(s.get()).toEqual({ a: 2, b: NaN, z: -0 });
  });

  it.each([
    [{ a: 1 }, { a: 1 }, true],
    [{ a: 1 }, { a: 1, b: undefined }, false],
    [[1, 2], [1, 2], true],
    [[1], { 0: 1 }, false],
    [{ a: {} }, { a: {} }, false],
    [new Date(0), new Date(0), false],
  ])("shallowEqual(%j, %j) is %s", (a, b, eq) => {
    expect(shallowEqual(a, b)).toBe(eq);
  });

  it("does not re-render a view whose selector builds a new but shallow-equal object", () => {
    const s = createStore({ a: 1, b: 2 });
    let renders = 0;
    function View() {
      const v = s.use((st) => ({ a: st.a }));
      renders++;
      return <span>{v.a}</span>;
    }
    const { container } = render(<View />);
    const before = renders;
    act(() => s.set({ b: 3 }));
    expect(renders).toBe(before);
    act(() => s.set({ a: 5 }));
    expect(container.textContent).toBe("5");
    expect(renders).toBe(before + 1);
  });
});
