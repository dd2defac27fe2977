// The report page in headless Chromium: a real profile of the C example, a
// run with no hits, an event log of 100,000 rows and one of 1,000,000 rows,
// whose load and sort times it prints.
//
// Paths come from the environment (CTest sets them, see CMakeLists.txt):
// BRENK_HOST, BRENK_PLUGIN, BRENK_TEMPLATE, BRENK_EXAMPLE_C, BRENK_OUTPUT_DIR.
// BRENK_SCREENSHOT=1 also writes the screenshot of the C example's report to
// docs/report.png. BRENK_BASELINE_TEMPLATE=FILE also times the 1,000,000-row
// log under that template (an earlier one, say) and prints both side by side
// (scripts/bench-report-page.sh does this for a git revision).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { copyFileSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { chromium } from 'playwright-core';

function required(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set; run this test through ctest or tests/browser/run.sh`);
  return value;
}
const HOST = required('BRENK_HOST');
const PLUGIN = required('BRENK_PLUGIN');
const TEMPLATE = required('BRENK_TEMPLATE');
const EXAMPLE_C = required('BRENK_EXAMPLE_C');
const OUTPUT_DIR = process.env.BRENK_OUTPUT_DIR || tmpdir();
const BASELINE_TEMPLATE = process.env.BRENK_BASELINE_TEMPLATE;
const DOCS = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../docs');

const FIGURES = ['NUMBER_OF_FUNCTIONS', 'NUMBER_OF_HIT_FUNCTIONS', 'NUMBER_OF_HIT_FUNCTIONS_PERCENTAGE',
  'NUMBER_OF_NOT_HIT_FUNCTIONS', 'NUMBER_OF_NOT_HIT_FUNCTIONS_PERCENTAGE', 'NUMBER_OF_BLOCKS',
  'NUMBER_OF_HIT_BLOCKS', 'NUMBER_OF_HIT_BLOCKS_PERCENTAGE', 'NUMBER_OF_NOT_HIT_BLOCKS',
  'NUMBER_OF_NOT_HIT_BLOCKS_PERCENTAGE'];
const PLACEHOLDERS = ['FILENAME', ...FIGURES, 'FUNCTIONS_BY_HITS', 'FUNCTIONS_BY_TIME',
  'FUNCTIONS_BY_AVERAGE_TIME', 'BLOCKS_BY_HITS', 'BLOCKS_BY_TIME', 'ALL_EVENTS'];
// The summary card that shows each figure.
const CARDS = {
  NUMBER_OF_FUNCTIONS: 'functions-total', NUMBER_OF_HIT_FUNCTIONS: 'functions-hit',
  NUMBER_OF_HIT_FUNCTIONS_PERCENTAGE: 'functions-hit-share', NUMBER_OF_NOT_HIT_FUNCTIONS: 'functions-not-hit',
  NUMBER_OF_NOT_HIT_FUNCTIONS_PERCENTAGE: 'functions-not-hit-share', NUMBER_OF_BLOCKS: 'blocks-total',
  NUMBER_OF_HIT_BLOCKS: 'blocks-hit', NUMBER_OF_HIT_BLOCKS_PERCENTAGE: 'blocks-hit-share',
  NUMBER_OF_NOT_HIT_BLOCKS: 'blocks-not-hit', NUMBER_OF_NOT_HIT_BLOCKS_PERCENTAGE: 'blocks-not-hit-share',
};
const TABLES = ['functions-by-time', 'functions-by-hits', 'functions-by-average-time',
  'blocks-by-time', 'blocks-by-hits', 'all-events'];
const CHARTS = { 'chart-functions-time': ['functions-by-time', 3], 'chart-functions-hits': ['functions-by-hits', 5],
  'chart-blocks-time': ['blocks-by-time', 3], 'chart-blocks-hits': ['blocks-by-hits', 5] };

const scratch = mkdtempSync(path.join(tmpdir(), 'brenk-browser-'));
let context;

before(async () => {
  context = await chromium.launchPersistentContext(path.join(scratch, 'profile'), {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
    viewport: { width: 1280, height: 900 },
  });
});

after(async () => {
  await context?.close();
  rmSync(scratch, { recursive: true, force: true });
});

// --- Running the host ---------------------------------------------------------

let homes = 0;
function hostHome(templateText) {
  const home = path.join(scratch, `home-${++homes}`);
  mkdirSync(path.join(home, 'plugins', 'brenk'), { recursive: true });
  const template = path.join(home, 'plugins', 'brenk', 'template.htm');
  if (templateText === undefined) copyFileSync(TEMPLATE, template);
  else writeFileSync(template, templateText);
  return home;
}

// Runs brenk-host with a home whose template is the built one (or `templateText`)
// and answers the report's text.
function profile(args, { templateText, env } = {}) {
  const home = hostHome(templateText);
  // Scripted mode writes into the plug-in folder of the home; real mode where -o says.
  const scripted = args[0] === '--scenario';
  const report = scripted ? path.join(home, 'plugins', 'brenk', 'results.html') : path.join(home, 'report.html');
  const output = scripted ? [] : ['-o', report];
  const run = spawnSync(HOST, ['--idadir', home, '--plugin', PLUGIN, ...output, ...args],
    { encoding: 'utf8', env: { ...process.env, ...env }, maxBuffer: 64 << 20 });
  assert.equal(run.status, 0, `brenk-host ${args.join(' ')} failed:\n${run.stderr}`);
  return { report, html: readFileSync(report, 'utf8') };
}

// The figures of a run, through a template that holds only them.
function figuresOf(args, options) {
  const { html } = profile(args, { ...options, templateText: FIGURES.map((f) => `${f}=%${f}%\n`).join('') });
  return Object.fromEntries(html.trim().split('\n').map((line) => line.split('=')));
}

// --- Reading the generated file, independently of the browser ------------------

function unescapeHtml(text) {
  return text.replace(/&(lt|gt|amp|quot|#39);/g, (_, e) => ({ lt: '<', gt: '>', amp: '&', quot: '"', '#39': "'" })[e]);
}

// The cells of each row the plug-in wrote into a table's body.
function fileRows(html, table) {
  const start = html.indexOf(`id="table-${table}"`);
  assert.ok(start >= 0, `table-${table} is in the report`);
  const open = html.indexOf('<tbody class="raw">', start) + '<tbody class="raw">'.length;
  const body = html.slice(open, html.indexOf('</tbody>', open));
  return body.split('<tr ').slice(1)
    .map((row) => [...row.matchAll(/<td[^>]*>(.*?)<\/td>/g)].map((m) => unescapeHtml(m[1])));
}

const number = (text) => parseFloat(text);
const grouped = (n) => n.toLocaleString('en-US');

// --- The page -----------------------------------------------------------------

// Opens a report and collects what would show that the page is broken:
// errors on the console, uncaught exceptions, and requests for anything but
// the file itself.
async function open(report) {
  const page = await context.newPage();
  const problems = [];
  page.on('console', (m) => { if (m.type() === 'error' || m.type() === 'warning') problems.push(`console ${m.type()}: ${m.text()}`); });
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  page.on('request', (r) => {
    if (r.url() !== pathToFileURL(report).href && !r.url().startsWith('data:')) problems.push(`request: ${r.url()}`);
  });
  const crashed = new Promise((_, reject) => page.once('pageerror', reject));
  const started = Date.now();
  await Promise.race([crashed, (async () => {
    await page.goto(pathToFileURL(report).href, { timeout: 120_000 });
    await page.waitForSelector('html[data-ready]', { timeout: 120_000 });
  })()]);
  return { page, problems, started };
}

// The rows a table shows on its current page, as cell texts.
function shownRows(page, table) {
  return page.$$eval(`#table-${table} tbody tr`, (rows) => rows.map((r) => [...r.cells].map((c) => c.textContent)));
}
async function shownTotal(page, table) {
  const text = await page.textContent(`#${table} .count`);
  const m = /of ([\d,]+)/.exec(text);
  return m ? Number(m[1].replace(/,/g, '')) : 0;
}
async function sortBy(page, table, header) {
  await page.click(`#table-${table} thead th:text-is("${header}")`);
  return page.getAttribute(`#table-${table} thead th:text-is("${header}")`, 'aria-sort');
}
async function filter(page, table, text) {
  await page.fill(`#${table} input[type="search"]`, text);
  await page.press(`#${table} input[type="search"]`, 'Enter');
}
// Hits that the timeline's bars stand for, read from their tooltips.
function timelineHits(page) {
  return page.$$eval('#chart-timeline rect.bar title',
    (titles) => titles.reduce((sum, t) => sum + Number(/: ([\d,]+) hits?$/.exec(t.textContent)[1].replace(/,/g, '')), 0));
}
const select = (page, table) => page.click(`[role="tab"][aria-controls="${table}"]`);

// ------------------------------------------------------------------------------

test('the template holds each placeholder once and nothing else that looks like one', () => {
  const text = readFileSync(TEMPLATE, 'utf8');
  const found = text.match(/%[A-Za-z0-9_]+%/g);
  assert.deepEqual([...found].sort(), PLACEHOLDERS.map((p) => `%${p}%`).sort());
  for (const figure of FIGURES.filter((f) => f.endsWith('_PERCENTAGE'))) assert.ok(text.includes(`%${figure}% %`), figure);
  assert.doesNotMatch(text, /\b(src|href)\s*=\s*["']?(https?:)?\/\/|url\((?!["']?data:)|@import/i, 'the page loads nothing from outside');
});

test('the report of a real run of the C example', { timeout: 300_000 }, async (t) => {
  const { report, html } = profile([EXAMPLE_C]);
  const figures = figuresOf([EXAMPLE_C]);
  const rows = Object.fromEntries(TABLES.map((t) => [t, fileRows(html, t)]));
  const events = rows['all-events'];
  assert.ok(events.length > 100 && rows['blocks-by-hits'].length > 10, 'the run logged events');

  const { page, problems } = await open(report);

  // The browser builds one row of four cells per event row, although they have no </tr>.
  const parsed = await page.evaluate((text) => {
    const doc = new DOMParser().parseFromString(text, 'text/html');
    return [...doc.querySelectorAll('#table-all-events > tbody > tr')].map((r) => r.cells.length);
  }, html);
  assert.equal(parsed.length, events.length);
  assert.ok(parsed.every((cells) => cells === 4));

  await t.test('the header and summary show the run', async () => {
    assert.equal(await page.textContent('#program'), EXAMPLE_C);
    for (const [figure, card] of Object.entries(CARDS)) {
      const expected = figure.endsWith('_PERCENTAGE') ? `${figures[figure]} %` : figures[figure];
      assert.equal(await page.textContent(`#${card}`), expected, figure);
    }
    assert.equal(await page.textContent('#events-total'), grouped(events.length));
    const hits = rows['blocks-by-hits'].reduce((sum, r) => sum + Number(r[5]), 0);
    assert.equal(hits, events.length, 'every event is a hit of a listed block');
    assert.equal(rows['blocks-by-hits'].length, Number(figures.NUMBER_OF_HIT_BLOCKS));
  });

  await t.test('every table holds the rows of the run, a page at a time', async () => {
    for (const table of TABLES) {
      const tab = page.locator(`[role="tab"][aria-controls="${table}"]`);
      if (await tab.count()) await tab.click();
      assert.ok(await page.isVisible(`#table-${table}`), table);
      assert.equal(await shownTotal(page, table), rows[table].length, table);
      const shown = await shownRows(page, table);
      const size = Number(await page.inputValue(`#${table} .pager select`));
      assert.deepEqual(shown, rows[table].slice(0, size), table);
    }
    await page.click('#all-events button[aria-label="Next page"]');
    assert.deepEqual(await shownRows(page, 'all-events'), events.slice(100, 200));
    assert.match(await page.textContent('#all-events .count'), /^rows 101–200 of /);
    await page.click('#all-events button[aria-label="First page"]');
  });

  await t.test('the tabs show one ranking at a time', async () => {
    await select(page, 'functions-by-hits');
    assert.deepEqual(await Promise.all(['functions-by-time', 'functions-by-hits', 'functions-by-average-time']
      .map((t) => page.isVisible(`#${t}`))), [false, true, false]);
    await select(page, 'functions-by-time');
    await select(page, 'blocks-by-time');
  });

  await t.test('a click on a header sorts by that column', async () => {
    const functions = rows['functions-by-time'];
    const byAverage = functions.map((r, i) => [r, i]).sort((a, b) => number(b[0][7]) - number(a[0][7]) || a[1] - b[1]).map(([r]) => r);
    assert.equal(await sortBy(page, 'functions-by-time', 'Average time'), 'descending');
    assert.deepEqual(await shownRows(page, 'functions-by-time'), byAverage);
    assert.equal(await sortBy(page, 'functions-by-time', 'Average time'), 'ascending');
    assert.deepEqual((await shownRows(page, 'functions-by-time')).map((r) => number(r[7])),
      functions.map((r) => number(r[7])).sort((a, b) => a - b));

    const blocks = rows['blocks-by-time'];
    await page.selectOption('#blocks-by-time .pager select', '500');
    assert.equal(await sortBy(page, 'blocks-by-time', 'Address'), 'ascending');
    assert.deepEqual((await shownRows(page, 'blocks-by-time')).map((r) => r[1]),
      blocks.map((r) => r[1]).sort((a, b) => (BigInt(a) < BigInt(b) ? -1 : 1)));
    assert.equal(await sortBy(page, 'blocks-by-time', 'Hit share'), 'descending');
    const shares = (await shownRows(page, 'blocks-by-time')).map((r) => number(r[6]));
    assert.deepEqual(shares, blocks.map((r) => number(r[6])).sort((a, b) => b - a));
    assert.equal(await sortBy(page, 'blocks-by-time', '#'), 'ascending');
    assert.deepEqual(await shownRows(page, 'blocks-by-time'), blocks);

    assert.equal(await sortBy(page, 'all-events', 'Time'), 'ascending');
    assert.equal(await sortBy(page, 'all-events', 'Time'), 'descending');
    const latest = (await shownRows(page, 'all-events'))[0];
    assert.equal(latest[1], events.at(-1)[1], 'the latest event comes first');
  });

  await t.test('the search box filters the rows', async () => {
    const name = rows['functions-by-hits'].find((r) => r[1] === 'collatz_steps') ? 'collatz' : rows['functions-by-hits'][0][1];
    const matching = events.filter((r) => r.some((c) => c.toLowerCase().includes(name.toLowerCase())));
    await filter(page, 'all-events', name.toUpperCase());
    assert.equal(await shownTotal(page, 'all-events'), matching.length);
    const shown = await shownRows(page, 'all-events');
    assert.ok(shown.length > 0 && shown.every((r) => r[3].includes(name)));
    await filter(page, 'all-events', '');
    assert.equal(await shownTotal(page, 'all-events'), events.length);

    await filter(page, 'functions-by-time', '0x' + rows['functions-by-time'][0][2].slice(2).toLowerCase());
    assert.deepEqual(await shownRows(page, 'functions-by-time'), [rows['functions-by-time'][0]]);
    await filter(page, 'functions-by-time', 'no such function');
    assert.match(await page.textContent('#table-functions-by-time tbody'), /No rows match/);
    await filter(page, 'functions-by-time', '');
  });

  await t.test('the charts are drawn from the tables', async () => {
    assert.equal(await timelineHits(page), events.length);
    for (const [chart, [table, column]] of Object.entries(CHARTS)) {
      const top = rows[table].filter((r) => number(r[column]) > 0);
      const bars = await page.$$eval(`#${chart} g.bar rect`, (r) => r.map((x) => Number(x.getAttribute('width'))));
      assert.equal(bars.length, Math.min(10, top.length), chart);
      assert.ok(bars.every((w, i) => w > 0 && (i === 0 || w <= bars[i - 1])), `${chart} bars shrink`);
    }
  });

  await t.test('on a narrow screen nothing spills over the side', async () => {
    await page.setViewportSize({ width: 390, height: 800 });
    await page.waitForFunction(() => document.querySelector('#chart-timeline svg').viewBox.baseVal.width <= 390);
    assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth));
    await page.setViewportSize({ width: 1280, height: 900 });
  });

  await page.reload();
  await page.waitForSelector('html[data-ready]');
  await page.screenshot({ path: path.join(OUTPUT_DIR, 'report.png'), fullPage: true });
  if (process.env.BRENK_SCREENSHOT === '1') {
    mkdirSync(DOCS, { recursive: true });
    await page.screenshot({ path: path.join(DOCS, 'report.png'), fullPage: true });
  }
  assert.deepEqual(problems, []);
  await page.close();
});

const DEMO_DATABASE = {
  root_filename: 'demo.exe',
  input_file_path: '/opt/demo/demo & co.exe',
  heads: [{ ea: '0x9F0', size: 4 }, { ea: '0x1000', size: 2 }, { ea: '0x1002', size: 2 }, { ea: '0x1004', size: 2 },
    { ea: '0x1006', size: 1 }, { ea: '0x1010', size: 3 }, { ea: '0x1013', size: 1 }],
  functions: [{ start: '0x9F0', end: '0x9F4', name: 'init' }, { start: '0x1000', end: '0x1007', name: 'main' },
    { start: '0x1010', end: '0x1014', name: 'std::vector<int>::push_back' }],
  crefs: [['0x1000', '0x1002'], ['0x1002', '0x1010'], ['0x1002', '0x1004'], ['0x1004', '0x1006'],
    ['0x1004', '0x1002'], ['0x1010', '0x1013']],
  debugger: true,
  process: 'none',
};

test('a run without a single hit', { timeout: 120_000 }, async () => {
  const scenario = path.join(scratch, 'no-hits.json');
  writeFileSync(scenario, JSON.stringify({ ...DEMO_DATABASE, script: [{ do: 'hotkey' }, { do: 'exit', code: 0 }] }));
  const { report, html } = profile(['--scenario', scenario]);
  for (const table of TABLES) assert.equal(fileRows(html, table).length, 0, table);

  const { page, problems } = await open(report);
  assert.equal(await page.textContent('#program'), DEMO_DATABASE.input_file_path);
  assert.equal(await page.textContent('#functions-hit'), '0');
  assert.equal(await page.textContent('#events-total'), '0');
  assert.match(await page.textContent('#table-all-events tbody'), /No entries/);
  assert.match(await page.textContent('#chart-timeline'), /No events/);
  for (const chart of Object.keys(CHARTS)) assert.match(await page.textContent(`#${chart}`), /No data/, chart);
  assert.equal(await sortBy(page, 'all-events', 'Address'), 'ascending');
  await filter(page, 'all-events', 'main');
  assert.deepEqual(problems, []);
  await page.close();
});

// A scenario of `count` hits: the loop passes every block of the demo
// database, one hit every 7 ms from 23:55 UTC on (past midnight from 51,429
// hits on).
function loopScenario(count) {
  const loop = ['0x1000', '0x1002', '0x1010', '0x1004', '0x9F0'];
  const start = Date.parse('2026-12-15T23:55:00.000Z');
  const script = [{ do: 'hotkey' }];
  for (let i = 0; i < count; i++) script.push({ do: 'exec', ea: loop[i % loop.length], clock: new Date(start + i * 7).toISOString() });
  script.push({ do: 'exit', code: 0 });
  const scenario = path.join(scratch, `loop-${count}.json`);
  writeFileSync(scenario, JSON.stringify({ ...DEMO_DATABASE, script }));
  return scenario;
}

test('an event log of 100,000 rows', { timeout: 400_000 }, async () => {
  const COUNT = 100_000;
  const { report, html } = profile(['--scenario', loopScenario(COUNT)], { env: { TZ: 'UTC' } });
  const events = fileRows(html, 'all-events');
  assert.equal(events.length, COUNT);
  assert.equal(events.at(-1)[1], '00:06:39.993');

  const { page, problems, started } = await open(report);
  await page.waitForSelector('#table-all-events tbody tr:nth-child(100)');
  assert.equal(await sortBy(page, 'all-events', 'Time'), 'ascending');
  assert.deepEqual(await shownRows(page, 'all-events'), events.slice(0, 100), 'the log is in time order');
  const sortStarted = Date.now();
  assert.equal(await sortBy(page, 'all-events', 'Time'), 'descending');
  assert.equal((await shownRows(page, 'all-events'))[0][0], String(COUNT), 'the last event is the latest, past midnight');
  const usable = Date.now() - started;
  const sorted = Date.now() - sortStarted;
  const marks = await page.evaluate(() => Object.fromEntries(
    ['brenk-script-start', 'brenk-ready'].map((m) => [m, Math.round(performance.getEntriesByName(m)[0].startTime)])));

  const filterStarted = Date.now();
  await filter(page, 'all-events', 'push_back');
  assert.equal(await shownTotal(page, 'all-events'), COUNT / 5);
  const filtered = Date.now() - filterStarted;
  assert.ok((await shownRows(page, 'all-events')).every((r) => r[3] === 'std::vector<int>::push_back'));

  console.log(`${COUNT}-row report usable after ${usable} ms (${(html.length / 1e6).toFixed(1)} MB; parsed by ` +
    `${marks['brenk-script-start']} ms, page script ${marks['brenk-ready'] - marks['brenk-script-start']} ms, ` +
    `sort by time ${sorted} ms, filter ${filtered} ms)`);
  assert.ok(usable < 60_000, `usable after ${usable} ms`);

  await filter(page, 'all-events', '');
  assert.equal(await sortBy(page, 'all-events', 'Address'), 'ascending');
  assert.deepEqual([...new Set((await shownRows(page, 'all-events')).map((r) => r[2]))], ['0x9F0']);
  await page.click('#all-events button[aria-label="Last page"]');
  assert.deepEqual([...new Set((await shownRows(page, 'all-events')).map((r) => r[2]))], ['0x1010']);

  assert.equal(await page.textContent('#events-total'), grouped(COUNT));
  assert.equal(await page.textContent('#events-span'), '11 min 40 s');
  assert.equal(await timelineHits(page), COUNT);
  assert.equal(await page.$$eval('#chart-functions-hits g.bar', (g) => g.length), 3);
  assert.deepEqual(problems, []);
  await page.close();
});

// Opens a large report as a reader would and times it, in the same way for
// any template: from the request until the browser first paints (the header
// and the summary's figures), until the summary shows the event count,
// and until the event log shows the latest event first after two clicks on
// its Time header (ascending, then descending), made as soon as the page
// takes them; also the second click alone.
async function timeLargeLog(report, count) {
  const page = await context.newPage();
  const problems = [];
  page.on('console', (m) => { if (m.type() === 'error' || m.type() === 'warning') problems.push(`console ${m.type()}: ${m.text()}`); });
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  const slow = { timeout: 300_000 };
  const started = Date.now();
  await page.goto(pathToFileURL(report).href, { waitUntil: 'commit', ...slow });
  await page.waitForFunction((n) => document.getElementById('events-total')?.textContent === n, grouped(count), { polling: 50, ...slow });
  const summary = Date.now() - started;
  const time = '#table-all-events thead th:text-is("Time")';
  await page.click(time, slow);
  await page.waitForSelector(`${time}[aria-sort="ascending"]`, slow);
  const clicked = Date.now();
  await page.click(time, slow);
  await page.waitForFunction((n) => document.querySelector('#table-all-events tbody td')?.textContent === n, String(count), { polling: 50, ...slow });
  const now = Date.now();
  const painted = await page.evaluate(() => Math.round(performance.getEntriesByName('first-contentful-paint')[0]?.startTime ?? NaN));
  return { page, problems, painted, summary, sorted: now - started, sortClick: now - clicked };
}

test('an event log of 1,000,000 rows', { timeout: 900_000 }, async () => {
  const COUNT = 1_000_000;
  const scenario = loopScenario(COUNT);
  const { report, html } = profile(['--scenario', scenario], { env: { TZ: 'UTC' } });
  const size = `${(html.length / 1e6).toFixed(0)} MB`;
  const last = html.slice(html.lastIndexOf('<tr '));
  assert.match(last, new RegExp(`>${COUNT}</td><td style="text-align:center">01:51:39\\.993</td>`));

  const figures = await timeLargeLog(report, COUNT);
  const { page, problems, sorted } = figures;
  assert.equal((await shownRows(page, 'all-events'))[0][1], '01:51:39.993', 'the latest event first');
  await page.waitForSelector('html[data-ready]');
  await filter(page, 'all-events', 'push_back');
  assert.equal(await shownTotal(page, 'all-events'), COUNT / 5);
  assert.ok((await shownRows(page, 'all-events')).every((r) => r[3] === 'std::vector<int>::push_back'));
  assert.equal(await page.textContent('#events-span'), '116 min 40 s');
  assert.equal(await timelineHits(page), COUNT);
  assert.deepEqual(problems, []);
  await page.close();

  const line = (name, f) => `${name.padEnd(10)} first paint ${String(f.painted).padStart(6)} ms, summary ` +
    `${String(f.summary).padStart(6)} ms, sorted by time ${String(f.sorted).padStart(6)} ms (the second click ${f.sortClick} ms)`;
  console.log(`${COUNT}-event report (${size}), milliseconds from the request:\n${line('template', figures)}`);
  if (BASELINE_TEMPLATE) {
    const baseline = profile(['--scenario', scenario], { env: { TZ: 'UTC' }, templateText: readFileSync(BASELINE_TEMPLATE, 'utf8') });
    const before = await timeLargeLog(baseline.report, COUNT);
    await before.page.close();
    console.log(`${line('baseline', before)}\nratio baseline/template: summary ` +
      `${(before.summary / figures.summary).toFixed(2)}x, sorted ${(before.sorted / sorted).toFixed(2)}x`);
  }
  // The goals are 3 s to the summary and 10 s to the sorted log; this fails
  // only far above them.
  assert.ok(sorted < 120_000, `sorted after ${sorted} ms`);
});
