// The questions tab of a ready meeting in the program itself, against the stand-in: questions
// typed and sent with real keys and clicks, and the frame around the answers checked as WebKitGTK
// lays it out. Only the content area scrolls: the document stays where it is, the sidebar does
// not move and the meeting's header is never pushed off the top of the window.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { launch, uniqueEmail, useStandin } from './harness.mjs';

// Where the frame stands: the document's scroll, the scroll areas besides `main`, the sidebar's
// and the header's places, and the content area's own scroll.
const FRAME = `
  const page = document.scrollingElement;
  const main = document.getElementById('main');
  const sidebar = document.querySelector('nav.app-sidebar');
  const title = document.querySelector('.detail-header h1');
  const scrolled = [...document.querySelectorAll('*')]
    .filter((e) => e !== main && e !== page && (e.scrollTop !== 0 || e.scrollLeft !== 0))
    .map((e) => e.tagName.toLowerCase() + (e.id ? '#' + e.id : '') + (e.className && typeof e.className === 'string' ? '.' + e.className.split(' ').join('.') : ''));
  return {
    pageTop: page.scrollTop,
    pageLeft: page.scrollLeft,
    pageOverflowY: page.scrollHeight - page.clientHeight,
    pageOverflowX: page.scrollWidth - page.clientWidth,
    documentScrollbar: innerWidth - document.documentElement.clientWidth,
    scrolled,
    sidebar: sidebar ? { top: Math.round(sidebar.getBoundingClientRect().top), right: Math.round(sidebar.getBoundingClientRect().right) } : null,
    mainTop: Math.round(main.getBoundingClientRect().top),
    mainScrollTop: Math.round(main.scrollTop),
    mainOverflows: main.scrollHeight > main.clientHeight,
    titleTop: title ? Math.round(title.getBoundingClientRect().top + main.scrollTop) : null,
  };`;

test('after questions are sent and answered, only the content area scrolls', async () => {
  const standin = await useStandin();
  const email = uniqueEmail('ask');
  const token = await standin.seedUser(email);
  const meeting = await standin.seedMeeting(token, { title: 'סקירת רבעון עם הצוות' });
  const app = await launch();
  await app.signIn(email);

  await app.click('main', { text: 'סקירת רבעון עם הצוות', selector: '.recent-row-title' });
  await app.waitForPath('main', `/meetings/${meeting.id}`);
  await app.click('main', { text: 'שאלות', selector: '[role=tab]' });
  await app.waitFor('main', "return !!document.querySelector('.questions-tab textarea') && !document.querySelector('.chips [aria-busy=true], .chip.skeleton');", {
    what: 'the questions tab with its suggestions',
  });
  const before = await app.eval('main', FRAME);
  assert.equal(before.pageTop, 0);
  assert.ok(before.sidebar, 'the sidebar is there');

  const questions = ['מה הוחלט לגבי התקציב?', 'מי אחראי על הצעדים הבאים?', 'מתי הפגישה הבאה?'];
  for (const [i, question] of questions.entries()) {
    await app.fill('main', '.questions-tab textarea', question);
    await app.click('main', { text: 'שליחת שאלה', selector: 'button' });
    await app.waitFor('main', `return document.querySelectorAll('.chat-message.chat-assistant').length === ${i + 1} && !document.querySelector('.question-busy');`, {
      what: `the answer to question ${i + 1}`,
    });
    // The answers are brought into view 50 ms after they load; let that scroll run its course.
    await app.waitFor(
      'main',
      `const at = () => [document.getElementById('main').scrollTop, document.scrollingElement.scrollTop].join();
       const a = at();
       await new Promise((r) => setTimeout(r, 400));
       return at() === a;`,
      { what: `the view to settle after answer ${i + 1}` },
    );
    const after = await app.eval('main', FRAME);
    await app.snapshot('main', `answered-${i + 1}`);
    assert.equal(after.pageTop, 0, `answer ${i + 1}: the document does not scroll`);
    assert.equal(after.pageLeft, 0, `answer ${i + 1}: nor sideways`);
    assert.ok(after.pageOverflowY <= 0, `answer ${i + 1}: the document is no taller than the window (${after.pageOverflowY} px more)`);
    assert.equal(after.documentScrollbar, 0, `answer ${i + 1}: no scrollbar besides the content area's`);
    assert.deepEqual(after.scrolled, [], `answer ${i + 1}: nothing but the content area scrolled`);
    assert.deepEqual(after.sidebar, before.sidebar, `answer ${i + 1}: the sidebar stays in place`);
    assert.equal(after.mainTop, before.mainTop, `answer ${i + 1}: the content area stays in place`);
    assert.equal(after.titleTop, before.titleTop, `answer ${i + 1}: the header keeps its place in the content`);
  }
  // By the third answer the thread is taller than the window: it is the content area that scrolled.
  const last = await app.eval('main', FRAME);
  assert.ok(last.mainOverflows, 'the thread runs past the window');
  assert.ok(last.mainScrollTop > 0, 'the content area brought the answers into view');

  // Back at the top of the content area the header shows whole, below the window's top.
  await app.eval('main', "document.getElementById('main').scrollTop = 0; return true;");
  const top = await app.eval('main', FRAME);
  assert.ok(top.titleTop >= top.mainTop, 'the header is not cut at the top');
  await app.snapshot('main', 'answered-top');
  await app.quit();
});
