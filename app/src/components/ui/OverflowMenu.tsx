import {
  useCallback,
  useEffect,
  useId,
  useLayoutEffect,
  useRef,
  useState,
  type CSSProperties,
  type KeyboardEvent as ReactKeyboardEvent,
} from 'react';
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

/** The index of the item that a movement key reaches from `current` among the enabled ones. */
export function nextMenuIndex(
  key: string,
  current: number,
  enabled: readonly boolean[],
): number | undefined {
  const order = enabled.flatMap((on, i) => (on ? [i] : []));
  if (order.length === 0) return undefined;
  const at = order.indexOf(current);
  switch (key) {
    case 'Home':
      return order[0];
    case 'End':
      return order[order.length - 1];
    case 'ArrowDown':
      return at < 0 ? order[0] : order[(at + 1) % order.length];
    case 'ArrowUp':
      return at < 0 ? order[order.length - 1] : order[(at - 1 + order.length) % order.length];
    default:
      return undefined;
  }
}

export function OverflowMenu({ label = he.common.actions, items }: OverflowMenuProps) {
  const [open, setOpen] = useState(false);
  const [style, setStyle] = useState<CSSProperties>({ position: 'fixed' });
  // Inside a dialog the menu is placed in the dialog itself, so that the dialog's focus trap and
  // its outside-press handling see the menu's items as its own.
  const [host, setHost] = useState<HTMLElement | null>(null);
  const triggerRef = useRef<HTMLButtonElement>(null);
  const menuRef = useRef<HTMLDivElement>(null);
  const itemRefs = useRef<(HTMLButtonElement | null)[]>([]);
  const menuId = useId();

  const openMenu = useCallback(() => {
    setHost(triggerRef.current?.closest<HTMLElement>('[role="dialog"]') ?? document.body);
    setOpen(true);
  }, []);

  const close = useCallback((returnFocus: boolean) => {
    setOpen(false);
    if (returnFocus) triggerRef.current?.focus();
  }, []);

  const focusItem = useCallback(
    (key: string, from: number) => {
      const next = nextMenuIndex(
        key,
        from,
        items.map((item) => !item.disabled),
      );
      if (next !== undefined) itemRefs.current[next]?.focus();
    },
    [items],
  );

  const place = useCallback(() => {
    const trigger = triggerRef.current;
    if (!trigger) return;
    const dir = getComputedStyle(trigger).direction === 'ltr' ? 'ltr' : 'rtl';
    setStyle(overflowMenuPosition(trigger.getBoundingClientRect(), dir, window.innerWidth));
  }, []);

  useLayoutEffect(() => {
    if (open) place();
  }, [open, place]);

  // The focus goes to the first item as the menu opens, so the keys below act on the menu at once.
  useEffect(() => {
    if (open) focusItem('Home', -1);
    // Only on opening: a parent's re-render must not pull the focus back to the first item.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [open]);

  useEffect(() => {
    if (!open) return;
    const onPointer = (e: MouseEvent) => {
      const target = e.target as Node | null;
      if (target && (triggerRef.current?.contains(target) || menuRef.current?.contains(target))) return;
      setOpen(false);
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') {
        // Escape closes the menu only, never a dialog around it.
        e.stopPropagation();
        e.preventDefault();
        close(true);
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
  }, [open, place, close]);

  itemRefs.current.length = items.length;

  const onMenuKeyDown = (e: ReactKeyboardEvent<HTMLDivElement>) => {
    const current = itemRefs.current.findIndex((el) => el === document.activeElement);
    if (e.key === 'ArrowDown' || e.key === 'ArrowUp' || e.key === 'Home' || e.key === 'End') {
      e.preventDefault();
      focusItem(e.key, current);
    } else if (e.key === 'Tab') {
      // Leaving the menu closes it; the focus continues from the trigger.
      close(true);
    }
  };

  return (
    <>
      <IconButton
        ref={triggerRef}
        label={label}
        aria-haspopup="menu"
        aria-expanded={open}
        aria-controls={open ? menuId : undefined}
        onClick={() => (open ? close(false) : openMenu())}
        onKeyDown={(e) => {
          if (!open && (e.key === 'ArrowDown' || e.key === 'ArrowUp')) {
            e.preventDefault();
            openMenu();
          }
        }}
      >
        <MoreVertical size={20} aria-hidden="true" />
      </IconButton>
      {open && host
        ? createPortal(
            <div
              ref={menuRef}
              id={menuId}
              role="menu"
              aria-label={label}
              className="overflow-menu"
              style={style}
              onKeyDown={onMenuKeyDown}
            >
              {items.map((item, i) => (
                <div key={i} role="none">
                  {item.separatorBefore ? <div role="separator" className="overflow-menu-separator" /> : null}
                  <button
                    ref={(el) => {
                      itemRefs.current[i] = el;
                    }}
                    type="button"
                    role="menuitem"
                    tabIndex={-1}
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
            host,
          )
        : null}
    </>
  );
}
