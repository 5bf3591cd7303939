export { Button, IconButton } from './Button';
export type { ButtonProps, ButtonVariant, IconButtonProps, IconButtonTone } from './Button';
export { Field } from './Field';
export type { FieldControlProps, FieldProps } from './Field';
export { Select, TextArea, TextInput } from './Inputs';
export type { SelectOption, SelectProps } from './Inputs';
export { Switch } from './Switch';
export { OverflowMenu, overflowMenuPosition } from './OverflowMenu';
export type { OverflowMenuItem } from './OverflowMenu';
export { ConfirmDialog, Modal } from './Modal';
export { Toast, TOAST_MS } from './Toast';
export {
  Banner,
  BrandLogo,
  Card,
  EmptyState,
  ErrorState,
  LevelMeter,
  LiveRegion,
  Ltr,
  PageHeader,
  Spinner,
  StatusBadge,
  levelPercent,
  statusLabel,
} from './Display';
