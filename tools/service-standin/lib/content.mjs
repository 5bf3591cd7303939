// What the processing pipeline "produces" for a meeting that reaches ready: a Hebrew transcript of
// two speakers (the local user and one remote participant), the four outputs that cite it,
// suggested questions, and answers with sources. Deterministic text; fresh ids per meeting.
import { randomUUID } from 'node:crypto';

const LINES = [
  [0, 'בוקר טוב, תודה שהצטרפת. רציתי לעבור על הסטטוס של הפרויקט.'],
  [1, 'בוקר טוב. סיימנו את שלב האפיון, ואנחנו מתחילים בפיתוח בשבוע הבא.'],
  [0, 'מצוין. מה לגבי לוח הזמנים? הלקוח ביקש מסירה עד סוף החודש.'],
  [1, 'זה אפשרי, אבל צריך אישור תקציב נוסף של עשרים אחוז עד יום חמישי.'],
  [0, 'אני אבדוק את זה מול ההנהלה ואחזור אליך עד יום רביעי.'],
  [1, 'מעולה. אשלח לך היום סיכום כתוב של הדרישות והסיכונים.'],
  [0, 'תודה. בוא נקבע פגישת המשך לשבוע הבא באותה שעה.'],
];

export function makeTranscript(meeting) {
  const speakers = [
    {
      id: randomUUID(),
      role: 'local',
      diarization_label: 'SPEAKER_00',
      display_name: 'אני',
      entity_id: null,
      color_token: 'speaker-1',
      sort_order: 0,
      sample_start_ms: 0,
      sample_end_ms: 6000,
    },
    {
      id: randomUUID(),
      role: 'remote',
      diarization_label: 'SPEAKER_01',
      display_name: meeting.entity?.type === 'person' ? meeting.entity.name : 'דובר 2',
      entity_id: meeting.entity?.type === 'person' ? meeting.entity.id : null,
      color_token: 'speaker-2',
      sort_order: 1,
      sample_start_ms: 6000,
      sample_end_ms: 13000,
    },
  ];
  let t = 0;
  const segments = LINES.map(([who, text], i) => {
    const length = 5000 + (i % 3) * 1500;
    const segment = {
      id: randomUUID(),
      speaker_id: speakers[who].id,
      start_ms: t,
      end_ms: t + length,
      text,
      original_text: text,
      is_user_edited: false,
      confidence: 0.9 - (i % 4) * 0.05,
    };
    t += length + 400;
    return segment;
  });
  return { meeting_id: meeting.id, speakers, segments };
}

const OUTPUT_TEXT = {
  short_summary: (s) =>
    `בפגישה עודכן סטטוס הפרויקט: שלב האפיון הסתיים והפיתוח מתחיל בשבוע הבא. מסירה עד סוף החודש אפשרית בכפוף לאישור תקציב נוסף.${s}`,
  key_points: (s) =>
    `- שלב האפיון הסתיים.\n- הפיתוח מתחיל בשבוע הבא.\n- נדרש אישור תקציב נוסף של 20% עד יום חמישי.${s}`,
  follow_up_message: (s) =>
    `שלום,\n\nתודה על הפגישה. כפי שסיכמנו, אבדוק את אישור התקציב מול ההנהלה ואחזור אליך עד יום רביעי.\n\nבברכה${s}`,
  next_steps: (s) =>
    `- [ ] לבדוק אישור תקציב מול ההנהלה (עד יום רביעי)\n- [ ] לשלוח סיכום דרישות וסיכונים (היום)\n- [ ] לקבוע פגישת המשך לשבוע הבא${s}`,
};

const SEGMENTS_CITED = {
  short_summary: [1, 2, 3],
  key_points: [1, 3],
  follow_up_message: [4],
  next_steps: [4, 5, 6],
};

export function makeOutput(type, transcript, { variant = 'same', version = 1 } = {}) {
  const suffix = variant === 'longer' ? '\n\nפרטים נוספים: הצדדים הסכימו להמשיך בקשר שוטף.' : '';
  let content = OUTPUT_TEXT[type](suffix);
  if (variant === 'shorter') content = content.split('\n')[0];
  return {
    id: randomUUID(),
    output_type: type,
    content_markdown: content,
    source_segment_ids: SEGMENTS_CITED[type].map((i) => transcript.segments[i].id),
    status: 'current',
    is_user_edited: false,
    generation_version: `v${version}`,
    updated_at: new Date().toISOString(),
  };
}

export function makeOutputs(transcript) {
  return Object.keys(OUTPUT_TEXT).map((type) => makeOutput(type, transcript));
}

export function makeSuggestedQuestions() {
  return [
    ['מה הוחלט לגבי לוח הזמנים?', 'decisions_status'],
    ['אילו סיכונים עלו בפגישה?', 'objections_risks'],
    ['מה בדיוק נדרש כדי לאשר את התקציב?', 'exact_details'],
  ].map(([label, intent], i) => ({
    id: randomUUID(),
    label,
    intent,
    sort_order: i,
    status: 'current',
    was_personalized: false,
    generation_version: 'v1',
  }));
}

export function makeUncertainties(transcript) {
  return [{ text: 'לא ברור מי אחראי לקביעת פגישת ההמשך.', source_segment_ids: [transcript.segments[6].id] }];
}

/** An answer that quotes two segments of the meeting, ranked. */
export function makeAnswer(meeting, transcript, question) {
  const speakerName = (id) => transcript.speakers.find((s) => s.id === id)?.display_name ?? null;
  const picks = [transcript.segments[3], transcript.segments[4]];
  return {
    content: `לפי הפגישה, בנוגע לשאלה "${question}": נדרש אישור תקציב נוסף של עשרים אחוז עד יום חמישי, והבדיקה מול ההנהלה תסתיים עד יום רביעי.`,
    sources: picks.map((seg, i) => ({
      transcript_segment_id: seg.id,
      meeting_id: meeting.id,
      meeting_title: meeting.title,
      start_ms: seg.start_ms,
      end_ms: seg.end_ms,
      speaker_name: speakerName(seg.speaker_id),
      quote: seg.text,
      rank: i + 1,
    })),
  };
}

export function transcriptText(meeting, transcript) {
  const name = (id) => transcript.speakers.find((s) => s.id === id)?.display_name ?? '';
  return [meeting.title, '', ...transcript.segments.map((s) => `${name(s.speaker_id)}: ${s.text}`), ''].join('\n');
}

const srtTime = (ms) => {
  const h = String(Math.floor(ms / 3600000)).padStart(2, '0');
  const m = String(Math.floor(ms / 60000) % 60).padStart(2, '0');
  const s = String(Math.floor(ms / 1000) % 60).padStart(2, '0');
  return `${h}:${m}:${s},${String(ms % 1000).padStart(3, '0')}`;
};

export function transcriptSrt(transcript) {
  return transcript.segments
    .map((s, i) => `${i + 1}\n${srtTime(s.start_ms)} --> ${srtTime(s.end_ms)}\n${s.text}\n`)
    .join('\n');
}
