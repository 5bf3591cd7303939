export * from './format';
export * from './tokens';
export { he } from './strings/he';
export type { HebrewStrings } from './strings/he';
