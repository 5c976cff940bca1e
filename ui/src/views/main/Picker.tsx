// A labelled picker: a button showing the current choice that opens a menu of options.
import { useEffect, useRef, useState, type ReactNode } from "react";

export interface PickerOption<T extends string> {
  value: T;
  label: string;
  description?: string;
  disabled?: boolean;
}

const LOCKED_HINT_MS = 4000;

export function Picker<T extends string>(props: {
  label: string;
  value: T;
  shown?: string;
  options: PickerOption<T>[];
  onChange: (v: T) => void;
  locked?: boolean;
  lockedHint?: string;
  tool?: ReactNode;
}) {
  const [open, setOpen] = useState(false);
  const [hint, setHint] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  useEffect(() => () => clearTimeout(timer.current), []);
  const current = props.options.find((o) => o.value === props.value);
  const toggle = () => {
    if (props.locked) {
      setHint(true);
      clearTimeout(timer.current);
      timer.current = setTimeout(() => setHint(false), LOCKED_HINT_MS);
      return;
    }
    setOpen((o) => !o);
  };
  return (
    <div className="picker">
      <div className="picker__head">
        <span className="picker__label">{props.label}</span>
        {props.tool}
      </div>
      <button type="button" className="picker__button" aria-haspopup="listbox" aria-expanded={open} aria-disabled={props.locked || undefined} onClick={toggle}>
        {props.shown ?? current?.label ?? props.value}
      </button>
      {hint && props.lockedHint && <p className="picker__hint">{props.lockedHint}</p>}
      {open && (
        <ul className="picker__menu" role="listbox" aria-label={props.label}>
          {props.options.map((o) => (
            <li key={o.value} role="option" aria-selected={o.value === props.value} aria-disabled={o.disabled || undefined}>
              <button
                type="button"
                disabled={o.disabled}
                onClick={() => {
                  setOpen(false);
                  props.onChange(o.value);
                }}
              >
                <span className="picker__check">{o.value === props.value ? "✓" : ""}</span>
                <span className="picker__name">{o.label}</span>
                {o.description && <span className="picker__desc">{o.description}</span>}
              </button>
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}
