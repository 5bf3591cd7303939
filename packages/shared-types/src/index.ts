// The shared vocabulary of the product API and the desktop store, and the API's payload schemas.
export * from './vocabulary';
export * from './schemas';
