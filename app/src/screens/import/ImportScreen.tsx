// The import screen: choose an audio or video file (the native dialog inside the desktop shell, the
// page's own chooser outside it), name it, tie it to a person or company, and send it to be
// transcribed. The attempt itself lives in importFlow.ts.
import { useRef, useState, type DragEvent } from 'react';
import { useNavigate } from 'react-router';
import { useQuery } from '@tanstack/react-query';
import { FileAudio, Upload } from 'lucide-react';
import { he } from '@tovelin/shared-config';
import { api } from '../../api';
import { isDesktop } from '../../lib/bridge';
import { debugLog } from '../../lib/debug';
import { invalidateMeetings, queryKeys } from '../../lib/meetingQueries';
import { shell } from '../../lib/shell';
import { withLtr } from '../../components/ltrText';
import { Banner, Button, Field, Ltr, PageHeader, Select, TextInput } from '../../components/ui';
import { pageImportDeps, readChosenPath, runImport, type ImportDeps } from './importFlow';
import { useImportNotice } from './importNotice';
import {
  DIALOG_FILTER,
  FILE_INPUT_ACCEPT,
  MAX_TITLE_CHARS,
  formatFileSize,
  importErrorText,
  phaseText,
  refusalOf,
  titleFromFileName,
  type ImportPhase,
  type PendingImport,
} from './importRules';
import './import.css';

const t = he.import;

/** The phase text with the percentage as a left-to-right span. */
function progressLine(phase: ImportPhase, percent: number) {
  if (phase === 'hashing' || phase === 'uploading') return withLtr(t.uploading.replace('{percent}%', '{percent}'), { percent: `${percent}%` });
  return (
    <>
      {phaseText(phase, percent)} <Ltr>{`${percent}%`}</Ltr>
    </>
  );
}

export function ImportScreen({ deps = pageImportDeps }: { deps?: ImportDeps }) {
  const navigate = useNavigate();
  const [file, setFile] = useState<File | null>(null);
  const [title, setTitle] = useState('');
  const [entityId, setEntityId] = useState('');
  const [phase, setPhase] = useState<ImportPhase>('idle');
  const [percent, setPercent] = useState(0);
  const [error, setError] = useState<string | null>(null);
  const [dragging, setDragging] = useState(false);
  // The native dialog failed: the page's chooser opens from a click of its own, since the click
  // that asked for the dialog has long expired by then.
  const [chooserFallback, setChooserFallback] = useState(false);
  const [starting, setStarting] = useState(false);
  const inputRef = useRef<HTMLInputElement>(null);
  const pending = useRef<PendingImport | null>(null);

  const busy = phase !== 'idle' || starting;
  const entities = useQuery({ queryKey: queryKeys.entities(), queryFn: () => api.listEntities() });

  const accept = (chosen: File) => {
    setError(null);
    setPercent(0);
    const refusal = refusalOf(chosen);
    if (refusal) {
      setError(refusal);
      return;
    }
    setFile(chosen);
    setChooserFallback(false);
    setTitle((current) => (current === '' ? titleFromFileName(chosen.name) : current));
  };

  const chooseNative = async () => {
    const s = shell();
    if (!s) return;
    let path: string | string[] | null;
    try {
      path = await s.dialog.open({ multiple: false, filters: [DIALOG_FILTER] });
    } catch (e) {
      debugLog('import_dialog_failed', { message: e instanceof Error ? e.message : String(e) });
      setChooserFallback(true);
      return;
    }
    const chosen = Array.isArray(path) ? path[0] : path;
    if (!chosen) return;
    try {
      accept(await readChosenPath(chosen));
    } catch (e) {
      debugLog('import_read_failed', { message: e instanceof Error ? e.message : String(e) });
      setChooserFallback(true);
    }
  };

  const openChooser = () => {
    if (busy) return;
    if (isDesktop()) void chooseNative();
    else inputRef.current?.click();
  };

  const onDrop = (e: DragEvent) => {
    e.preventDefault();
    setDragging(false);
    if (busy) return;
    const dropped = e.dataTransfer.files?.[0];
    if (dropped) accept(dropped);
  };

  const start = async () => {
    if (!file || busy) return;
    setError(null);
    setStarting(true);
    try {
      const result = await runImport(
        { file, title, entityId },
        pending,
        (p) => {
          setPhase(p.phase);
          setPercent(p.percent);
        },
        deps,
      );
      if (result.localCopyFailed) useImportNotice.getState().show(t.localCopyFailed);
      invalidateMeetings(result.meetingId);
      navigate(`/processing/${result.meetingId}`);
    } catch (e) {
      setError(importErrorText(e));
      setPhase('idle');
    } finally {
      setStarting(false);
    }
  };

  const entityOptions = [
    { value: '', label: he.common.none },
    ...(entities.data ?? []).map((entity) => ({ value: entity.id, label: entity.name })),
  ];

  return (
    <div className="import-screen">
      <PageHeader title={t.title} subtitle={t.body} />
      <section className="ui-card import-card">
        <button
          type="button"
          className={['import-drop', dragging ? 'import-drop-active' : '', file ? 'import-drop-chosen' : ''].filter(Boolean).join(' ')}
          disabled={busy}
          onClick={openChooser}
          onDragEnter={(e) => {
            e.preventDefault();
            if (!busy) setDragging(true);
          }}
          onDragOver={(e) => {
            e.preventDefault();
            e.dataTransfer.dropEffect = 'copy';
            if (!busy) setDragging(true);
          }}
          onDragLeave={() => setDragging(false)}
          onDrop={onDrop}
        >
          {file ? (
            <>
              <FileAudio aria-hidden="true" size={32} />
              <span className="import-drop-title">{file.name}</span>
              <span className="import-drop-hint">
                <Ltr>{formatFileSize(file.size)}</Ltr>
              </span>
            </>
          ) : (
            <>
              <Upload aria-hidden="true" size={32} />
              <span className="import-drop-title">{t.dropHint}</span>
              <span className="import-drop-hint">{t.allowed}</span>
            </>
          )}
        </button>
        <input
          ref={inputRef}
          type="file"
          hidden
          data-testid="import-file-input"
          accept={FILE_INPUT_ACCEPT}
          onChange={(e) => {
            const chosen = e.target.files?.[0];
            if (chosen) accept(chosen);
            e.target.value = '';
          }}
        />
        {chooserFallback ? (
          <div className="import-fallback">
            <span>{t.chooseAgain}</span>
            <Button variant="secondary" disabled={busy} onClick={() => inputRef.current?.click()}>
              {t.choose}
            </Button>
          </div>
        ) : null}

        <div className="import-fields">
          <Field label={t.meetingName}>
            {(control) => (
              <TextInput
                {...control}
                value={title}
                maxLength={MAX_TITLE_CHARS}
                disabled={busy}
                onChange={(e) => setTitle(e.target.value)}
              />
            )}
          </Field>
          <Field label={t.entity}>
            {(control) => (
              <Select
                {...control}
                value={entityId}
                options={entityOptions}
                disabled={busy || entities.isLoading}
                onChange={(e) => setEntityId(e.target.value)}
              />
            )}
          </Field>
        </div>

        <Banner tone="info" text={t.mixedNotice} />

        {phase !== 'idle' ? (
          <div className="import-progress" role="status" aria-live="polite">
            <span className="import-progress-text">{progressLine(phase, percent)}</span>
            <div className="import-progress-track" aria-hidden="true">
              <div className="import-progress-bar" style={{ width: `${percent}%` }} />
            </div>
          </div>
        ) : null}

        {error ? (
          <div className="import-error" role="alert" dir="auto">
            {error}
          </div>
        ) : null}

        <div className="import-actions">
          <Button disabled={!file} busy={busy} onClick={() => void start()}>
            {t.start}
          </Button>
        </div>
      </section>
    </div>
  );
}
