// Entity screen rules that do not need the screen.
import { he, interpolate } from '@tovelin/shared-config';
import type { Entity, EntityType } from '@tovelin/shared-types';
import { isApiError } from '../../lib/apiError';

export function entityTypeLabel(type: EntityType): string {
  return type === 'company' ? he.common.company : he.common.person;
}

/** A name conflict says so; any other failure of a create gets the generic text. */
export function createErrorText(error: unknown, type: EntityType): string {
  if (isApiError(error) && error.code === 'conflict') return interpolate(he.entities.nameExists, { type: entityTypeLabel(type) });
  return `${he.errors.generic} ${he.errors.genericBody}`;
}

/** Entities another one can be merged into: the others of the same type. */
export function mergeTargets(entities: readonly Entity[], source: Entity): Entity[] {
  return entities.filter((e) => e.id !== source.id && e.type === source.type);
}
