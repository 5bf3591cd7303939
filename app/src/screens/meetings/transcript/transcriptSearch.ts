// Transcript search and the segment under the playhead.
export interface SearchableSegment {
  id: string;
  text: string;
  start_ms: number;
  end_ms: number;
}

/** The ids of the segments whose text holds the trimmed search, ignoring letter case, in order. */
export function transcriptMatches(segments: readonly SearchableSegment[], search: string): string[] {
  const needle = search.trim().toLowerCase();
  if (needle === '') return [];
  return segments.filter((s) => s.text.toLowerCase().includes(needle)).map((s) => s.id);
}

/** Moves the current match by one step, wrapping around at both ends. */
export function stepMatch(current: number, total: number, step: 1 | -1): number {
  if (total <= 0) return 0;
  return (((current + step) % total) + total) % total;
}

/** The first segment that holds the time (start inclusive, end exclusive), or undefined. */
export function segmentAtTime<T extends SearchableSegment>(segments: readonly T[], seconds: number): T | undefined {
  const ms = seconds * 1000;
  return segments.find((s) => s.start_ms <= ms && ms < s.end_ms);
}
