// The status page: renders the program's Status record and turns the controls into commands.
// It keeps no state of its own: everything shown comes from the last Status rendered, and the
// program is reached only through the bridge that the window injects before this script runs.
'use strict';

(function () {
  const bridge = window.__QN__;

  // The data kinds in the order the program counts them; keys outside this list are not shown.
  const KINDS = [
    ['loot', 'Loot sources'],
    ['kills', 'Boss kills'],
    ['npcs', 'Creatures'],
    ['vendors', 'Vendors'],
    ['trainers', 'Trainers'],
    ['quests', 'Quests'],
    ['givers', 'Quest givers'],
    ['auctions', 'Auction prices'],
    ['tooltips', 'Tooltips'],
    ['character', 'Character records'],
    ['auctionator', 'Auctionator items'],
  ];
  const LOG_LINES = 1000;
  const REFRESH_MS = 30000;
  const SETTINGS = ['autostart', 'paused', 'auctionator', 'send_hotfix'];
  // The settings kept in config.json, which cannot change while a record cannot be read. The
  // autostart entry is no record of the program's: it changes all the same.
  const RECORD_SETTINGS = ['paused', 'auctionator', 'send_hotfix'];
  const NOT_KNOWN = 'Not known';

  const $ = (id) => document.getElementById(id);

  function invoke(command, args) {
    // Commands without arguments are called with the name alone.
    return args === undefined ? bridge.core.invoke(command) : bridge.core.invoke(command, args);
  }

  function show(element, visible) {
    element.hidden = !visible;
  }

  function isText(value) {
    return typeof value === 'string' && value !== '';
  }

  function errorText(error) {
    if (typeof error === 'string') return error;
    if (error && typeof error.message === 'string') return error.message;
    return String(error);
  }

  // Math.round brings halves upward, which is the rounding every time text uses.
  function ago(t) {
    if (t === null || t === undefined || t === 0) return 'never';
    const s = Math.max(0, Math.round(Date.now() / 1000 - t));
    if (s < 60) return 'just now';
    if (s < 3600) return Math.round(s / 60) + ' min ago';
    if (s < 86400) return Math.round(s / 3600) + ' h ago';
    return new Date(t * 1000).toLocaleString();
  }

  function flavorText(f) {
    let text = f.name;
    if (f.preferred) text += ' (Vorazida)';
    if (!f.addon_installed) text += ' – no addon';
    return text;
  }

  function queuedText(s) {
    const n = s.queued;
    let text = n === 1 ? '1 session' : n + ' sessions';
    if (s.paused) {
      text += ' (paused)';
    } else if (s.retry_in !== null && s.retry_in !== undefined) {
      text += ' (trying again in ' + Math.ceil(s.retry_in / 60) + ' min)';
    }
    return text;
  }

  // A path may break after each of its slashes, as at its blanks and hyphens; inside a name it
  // breaks only where that name alone is wider than the line (the style sheet's overflow-wrap).
  // The break points are elements, so the text stays the path itself.
  function showPath(element, path) {
    element.replaceChildren();
    const parts = path.split('/');
    parts.forEach((part, i) => {
      const last = i === parts.length - 1;
      element.append(last ? part : part + '/');
      if (!last) element.append(document.createElement('wbr'));
    });
  }

  // The options are changed in place, and only where they differ: status records come every
  // few seconds while the program works, and rebuilding the options each time would disturb a
  // selector that the user has open or has just used.
  function renderFlavors(select, flavors) {
    while (select.options.length > flavors.length) select.options[flavors.length].remove();
    flavors.forEach((f, i) => {
      let option = select.options[i];
      if (!option) {
        option = document.createElement('option');
        select.append(option);
      }
      if (option.value !== f.name) option.value = f.name;
      const text = flavorText(f);
      if (option.textContent !== text) option.textContent = text;
    });
    // With no flavor marked the first option is the chosen one, as in a selector just built.
    const marked = flavors.findIndex((f) => f.selected === true);
    const chosen = marked >= 0 ? marked : flavors.length > 0 ? 0 : -1;
    if (select.selectedIndex !== chosen) select.selectedIndex = chosen;
  }

  // Disables a control that cannot act now and names the reason on it: the hint `reason`
  // (shown beside the controls) describes it and its text is the control's tooltip.
  function lock(control, reason, locked, busy = false) {
    control.disabled = locked || busy;
    if (locked) {
      control.title = $(reason).textContent;
      control.setAttribute('aria-describedby', reason);
    } else {
      control.removeAttribute('title');
      control.removeAttribute('aria-describedby');
    }
  }

  function render(s) {
    const busy = isText(s.busy);
    $('busy').textContent = busy ? s.busy + '…' : '';
    show($('busy'), busy);

    // While a record cannot be read, what it holds is not known (the errors say which file),
    // and nothing that would save over it can be done.
    const settingsKnown = s.settings_unknown !== true;
    const historyKnown = s.history_unknown !== true;
    const locked = !settingsKnown || !historyKnown;

    const found = isText(s.game_dir);
    const gameDir = $('game-dir');
    if (found) {
      showPath(gameDir, s.game_dir);
    } else {
      gameDir.textContent = settingsKnown
        ? 'Not found: pick the World of Warcraft folder below'
        : NOT_KNOWN;
    }
    gameDir.classList.toggle('path', found);

    const flavors = Array.isArray(s.flavors) ? s.flavors : [];
    show($('flavor-label'), flavors.length > 1);
    show($('flavor-row'), flavors.length > 1);
    renderFlavors($('flavor'), flavors);
    lock($('flavor'), 'status-locked', locked);

    if (s.addon_installed) {
      $('addon').textContent =
        'Installed' + (isText(s.addon_version) ? ' (' + s.addon_version + ')' : '');
    } else {
      $('addon').textContent = flavors.length > 0 ? 'Not installed' : '–';
    }
    $('pack').textContent = isText(s.pack_version)
      ? s.pack_version
      : s.addon_installed ? 'none yet' : '–';

    $('queued').textContent = historyKnown ? queuedText(s) : NOT_KNOWN;
    $('last-upload').textContent = historyKnown ? ago(s.last_upload) : NOT_KNOWN;

    const message = historyKnown && isText(s.last_message);
    $('message').textContent = message ? s.last_message : '';
    show($('message'), message);

    const errors = Array.isArray(s.errors) ? s.errors : [];
    const list = $('errors');
    list.replaceChildren();
    for (const text of errors) {
      const item = document.createElement('li');
      item.textContent = text;
      list.append(item);
    }
    show(list, errors.length > 0);

    renderTotals(historyKnown ? s.totals || {} : {}, s.last_counts || {});
    $('totals-none').textContent = historyKnown ? 'Nothing yet.' : NOT_KNOWN + '.';

    for (const key of SETTINGS) {
      // A setting that is not known is drawn neither ticked nor unticked.
      const unknown = key !== 'autostart' && !settingsKnown;
      $(key).checked = !unknown && s[key] === true;
      $(key).indeterminate = unknown;
    }
    show($('status-locked'), locked);
    show($('settings-locked'), locked);
    for (const key of RECORD_SETTINGS) lock($(key), 'settings-locked', locked);

    $('hotfix-message').textContent =
      historyKnown && s.send_hotfix === true && s.hotfix_last
        ? 'Last sent ' + ago(s.hotfix_last) + '.'
        : '';

    const install = isText(s.install);
    $('install-id').textContent = install ? s.install : '';
    show($('install-id-row'), install);

    $('version').textContent = 'v' + s.version;

    const update = s.update !== null && s.update !== undefined;
    $('update-version').textContent = update ? s.update.version : '';
    show($('update'), update);

    lock($('upload'), 'status-locked', locked, busy);
    lock($('pick'), 'settings-locked', locked, busy);
    lock($('find'), 'settings-locked', locked, busy);
  }

  function renderTotals(totals, lastCounts) {
    const format = new Intl.NumberFormat();
    const body = $('totals').tBodies[0];
    body.replaceChildren();
    for (const [key, label] of KINDS) {
      const total = totals[key];
      if (total === undefined || total === null || total === 0) continue;
      const row = body.insertRow();
      row.insertCell().textContent = label;
      const last = row.insertCell();
      last.className = 'num';
      last.textContent = format.format(lastCounts[key] || 0);
      const all = row.insertCell();
      all.className = 'num';
      all.textContent = format.format(total);
    }
    const any = body.rows.length > 0;
    show($('totals-none'), !any);
    show($('totals'), any);
  }

  // How many status events have come. Every record the program keeps for get_status is also
  // sent as an event, after it is kept; so an answer that an event overtook may be older than
  // that event (the record of a change the user just made comes as an event, and the answer
  // to the refresh that the change asked for, read before, comes after it) and adds nothing
  // that an event does not bring: it is dropped.
  let events = 0;

  function refresh() {
    const before = events;
    invoke('get_status').then(
      (s) => {
        if (events === before) render(s);
      },
      (error) => console.error('get_status failed:', error));
  }

  function run(command, args) {
    invoke(command, args).then(refresh, (error) => window.alert(errorText(error)));
  }

  function logLine(line) {
    const panel = $('log');
    const atEnd = panel.scrollTop + panel.clientHeight >= panel.scrollHeight - 4;
    // A block per line keeps each addition from laying out the whole panel again.
    const row = document.createElement('div');
    row.textContent = line + '\n';
    panel.append(row);
    while (panel.childNodes.length > LOG_LINES) panel.firstChild.remove();
    if (atEnd) panel.scrollTop = panel.scrollHeight;
  }

  function showLog(lines) {
    if (!Array.isArray(lines)) return;
    show($('log-section'), true);
    for (const line of lines) logLine(String(line));
    const panel = $('log');
    panel.scrollTop = panel.scrollHeight;
    bridge.event.listen('log', (event) => logLine(String(event.payload)));
  }

  function copyLog() {
    const panel = $('log');
    const bySelection = () => {
      const range = document.createRange();
      range.selectNodeContents(panel);
      const selection = window.getSelection();
      selection.removeAllRanges();
      selection.addRange(range);
      document.execCommand('copy');
    };
    if (navigator.clipboard && navigator.clipboard.writeText) {
      navigator.clipboard.writeText(panel.textContent).catch(bySelection);
    } else {
      bySelection();
    }
  }

  $('upload').addEventListener('click', () => run('upload_now'));
  $('pick').addEventListener('click', () => run('pick_folder'));
  $('find').addEventListener('click', () => run('find_folder'));
  $('flavor').addEventListener('change', (event) => run('set_flavor', { name: event.target.value }));
  for (const key of SETTINGS) {
    $(key).addEventListener('change', (event) =>
      run('set_setting', { key: key, value: event.target.checked }));
  }
  $('site').addEventListener('click', (event) => {
    event.preventDefault();
    run('open_site');
  });
  $('update-get').addEventListener('click', () => run('open_update'));
  $('log-copy').addEventListener('click', copyLog);
  $('log-clear').addEventListener('click', () => $('log').replaceChildren());

  invoke('debug_log').then(showLog, (error) => console.error('debug_log failed:', error));
  bridge.event.listen('status', (event) => {
    events += 1;
    render(event.payload);
  });
  refresh();
  window.setInterval(refresh, REFRESH_MS);
})();
