import { useCallback, useEffect, useId, useLayoutEffect, useRef, useState, type CSSProperties } from 'react';
import { createPortal, flushSync } from 'react-dom';
import { MoreVertical } from 'lucide-react';
import { he } from '@tovelin/shared-config';
import { IconButton } from './Button';

export interface OverflowMenuItem {
  label: string;
  action: () => void;
  destructive?: boolean;
  disabled?: boolean;
  separatorBefore?: boolean;
}

export interface OverflowMenuProps {
  label?: string;
  items: readonly OverflowMenuItem[];
}

const GAP_PX = 4;

/**
 * Where the open menu goes: its top just below the trigger, its inline-end edge on the trigger's
 * inline-end edge (the left edge in right-to-left, the right edge in left-to-right).
 */
export function overflowMenuPosition(
  trigger: Pick<DOMRect, 'left' | 'right' | 'bottom'>,
  direction: 'rtl' | 'ltr',
  viewportWidth: number,
): CSSProperties {
  const top = trigger.bottom + GAP_PX;
  return direction === 'rtl'
    ? { position: 'fixed', top, left: trigger.left }
    : { position: 'fixed', top, right: viewportWidth - trigger.right };
}

export function OverflowMenu({ label = he.common.actions, items }: OverflowMenuProps) {
  const [open, setOpen] = useState(false);
  const [style, setStyle] = useState<CSSProperties>({ position: 'fixed' });
  const triggerRef = useRef<HTMLButtonElement>(null);
  const menuRef = useRef<HTMLDivElement>(null);
  const menuId = useId();

  const place = useCallback(() => {
    const trigger = triggerRef.current;
    if (!trigger) return;
    const dir = getComputedStyle(trigger).direction === 'ltr' ? 'ltr' : 'rtl';
    setStyle(overflowMenuPosition(trigger.getBoundingClientRect(), dir, window.innerWidth));
  }, []);

  useLayoutEffect(() => {
    if (open) place();
  }, [open, place]);

  useEffect(() => {
    if (!open) return;
    const onPointer = (e: MouseEvent) => {
      const target = e.target as Node | null;
      if (target && (triggerRef.current?.contains(target) || menuRef.current?.contains(target))) return;
      setOpen(false);
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') {
        e.stopPropagation();
        setOpen(false);
        triggerRef.current?.focus();
      }
    };
    // Capture catches scrolls of nested containers too, which do not bubble.
    window.addEventListener('resize', place);
    window.addEventListener('scroll', place, true);
    document.addEventListener('mousedown', onPointer);
    document.addEventListener('keydown', onKey, true);
    return () => {
      window.removeEventListener('resize', place);
      window.removeEventListener('scroll', place, true);
      document.removeEventListener('mousedown', onPointer);
      document.removeEventListener('keydown', onKey, true);
    };
  }, [open, place]);

  return (
    <>
      <IconButton
        ref={triggerRef}
        label={label}
        aria-haspopup="menu"
        aria-expanded={open}
        aria-controls={open ? menuId : undefined}
        onClick={() => setOpen((o) => !o)}
      >
        <MoreVertical size={20} aria-hidden="true" />
      </IconButton>
      {open
        ? createPortal(
            <div ref={menuRef} id={menuId} role="menu" aria-label={label} className="overflow-menu" style={style}>
              {items.map((item, i) => (
                <div key={i} role="none">
                  {item.separatorBefore ? <div role="separator" className="overflow-menu-separator" /> : null}
                  <button
                    type="button"
                    role="menuitem"
                    className={['overflow-menu-item', item.destructive ? 'overflow-menu-item-destructive' : ''].filter(Boolean).join(' ')}
                    disabled={item.disabled}
                    aria-disabled={item.disabled || undefined}
                    onClick={() => {
                      if (item.disabled) return;
                      // The menu is gone and the focus back on the trigger before the action runs,
                      // so a dialog that the action opens returns the focus to the trigger.
                      flushSync(() => setOpen(false));
                      triggerRef.current?.focus();
                      item.action();
                    }}
                  >
                    {item.label}
                  </button>
                </div>
              ))}
            </div>,
            document.body,
          )
        : null}
    </>
  );
}
