import { forwardRef, type InputHTMLAttributes, type SelectHTMLAttributes, type TextareaHTMLAttributes } from 'react';
import { ChevronDown } from 'lucide-react';

export const TextInput = forwardRef<HTMLInputElement, InputHTMLAttributes<HTMLInputElement>>(function TextInput(
  { className, ...rest },
  ref,
) {
  return <input ref={ref} className={['control', className ?? ''].filter(Boolean).join(' ')} {...rest} />;
});

export const TextArea = forwardRef<HTMLTextAreaElement, TextareaHTMLAttributes<HTMLTextAreaElement>>(function TextArea(
  { className, ...rest },
  ref,
) {
  return <textarea ref={ref} className={['control', 'control-area', className ?? ''].filter(Boolean).join(' ')} {...rest} />;
});

export interface SelectOption {
  value: string;
  label: string;
  disabled?: boolean;
}

export interface SelectProps extends Omit<SelectHTMLAttributes<HTMLSelectElement>, 'children'> {
  options: readonly SelectOption[];
}

// Long option labels are cut off by the closed choice; the tooltip lets the user read them whole.
const TOOLTIP_AFTER_CHARS = 22;

export const Select = forwardRef<HTMLSelectElement, SelectProps>(function Select(
  { options, className, value, defaultValue, title, ...rest },
  ref,
) {
  const current = value ?? defaultValue;
  const selected = options.find((o) => o.value === String(current ?? '')) ?? (current === undefined ? options[0] : undefined);
  const label = selected?.label.trim() ?? '';
  const tooltip = title ?? (label.length > TOOLTIP_AFTER_CHARS ? label : undefined);
  return (
    <span className="select-wrap">
      <select
        ref={ref}
        className={['control', 'select', className ?? ''].filter(Boolean).join(' ')}
        value={value}
        defaultValue={defaultValue}
        title={tooltip}
        {...rest}
      >
        {options.map((o) => (
          <option key={o.value} value={o.value} disabled={o.disabled}>
            {o.label}
          </option>
        ))}
      </select>
      <span className="select-chevron" aria-hidden="true">
        <ChevronDown size={18} />
      </span>
    </span>
  );
});
