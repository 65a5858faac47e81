// The sandbox chat: shows the chat's events as the server streams them, and sends what the
// person types or presses to the bot.
'use strict';

(() => {
  const query = new URLSearchParams(location.search);
  const chat = /^[1-9][0-9]{0,17}$/.test(query.get('chat') ?? '') ? query.get('chat') : '42';

  const messages = document.getElementById('messages');
  const empty = document.getElementById('empty');
  const status = document.getElementById('status');
  const balance = document.getElementById('balance');
  const balanceBox = document.getElementById('balance-box');
  const composer = document.getElementById('composer');
  const input = document.getElementById('text');
  const shown = new Set();

  status.textContent = `chat ${chat} · Sandbox User`;

  async function post(path, body) {
    const response = await fetch(path, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ chat: Number(chat), ...body }),
    });
    if (!response.ok) {
      const answer = await response.json().catch(() => ({}));
      throw new Error(answer.error ?? `HTTP ${response.status}`);
    }
  }

  function complain(error) {
    const note = document.createElement('div');
    note.className = 'note error';
    note.textContent = `Not sent: ${error.message}`;
    append(note);
  }

  let refreshing = null;
  async function refreshBalance() {
    if (refreshing) return refreshing;
    refreshing = (async () => {
      try {
        const response = await fetch(`/sandbox/api/balance?chat=${chat}`, { cache: 'no-store' });
        if (!response.ok) return;
        const text = (await response.json()).text;
        if (balance.textContent !== text && balance.textContent !== '—') {
          // Replayed on the next frame, so a second change flashes too.
          balanceBox.classList.remove('changed');
          requestAnimationFrame(() => balanceBox.classList.add('changed'));
        }
        balance.textContent = text;
      } finally {
        refreshing = null;
      }
    })();
    return refreshing;
  }

  function clock(millis) {
    return new Date(millis).toLocaleTimeString([], { hour: '2-digit', minute: '2-digit' });
  }

  function append(node) {
    empty.hidden = true;
    const atBottom = messages.scrollHeight - messages.scrollTop - messages.clientHeight < 80;
    messages.append(node);
    if (atBottom || node.classList.contains('user')) node.scrollIntoView({ block: 'end' });
  }

  // An invoice without a keyboard gets Telegram's one Pay button.
  function rowsOf(event) {
    if (event.reply_markup) return event.reply_markup.inline_keyboard;
    if (event.invoice) return [[{ text: 'Pay', pay: true }]];
    return [];
  }

  function keyboard(event) {
    const rows = rowsOf(event);
    const board = document.createElement('div');
    board.className = 'keyboard';
    for (const row of rows) {
      const line = document.createElement('div');
      line.className = 'row';
      for (const button of row) {
        let key;
        if (button.pay) {
          // Telegram's payment form, played by the sandbox.
          key = document.createElement('a');
          key.href = `/sandbox/invoice?chat=${chat}&message=${event.id}`;
          key.className = 'key pay';
        } else if (button.url !== undefined) {
          // The browser percent-encodes the link on navigation, as Telegram's would.
          key = document.createElement('a');
          key.href = button.url;
          key.className = 'key url';
        } else {
          key = document.createElement('button');
          key.type = 'button';
          key.className = 'key';
          key.addEventListener('click', () => {
            key.classList.add('pressed');
            post('/sandbox/api/press', { message_id: event.id, data: button.callback_data })
              .catch(complain)
              .finally(() => setTimeout(() => key.classList.remove('pressed'), 400));
          });
        }
        key.textContent = button.text;
        line.append(key);
      }
      board.append(line);
    }
    return board;
  }

  function render(event) {
    if (shown.has(event.id)) return;
    shown.add(event.id);
    if (event.press !== undefined || event.paid !== undefined) {
      const note = document.createElement('div');
      note.className = 'note press';
      note.textContent = event.paid !== undefined ? `paid ${event.paid}` : `pressed “${event.press}”`;
      append(note);
      return;
    }
    const bubble = document.createElement('div');
    bubble.className = `message ${event.from === 'bot' ? 'bot' : 'user'}`;
    bubble.dataset.id = event.id;
    const text = document.createElement('div');
    text.className = 'text';
    text.textContent = event.text;
    const time = document.createElement('span');
    time.className = 'time';
    time.textContent = clock(event.time);
    text.append(time);
    bubble.append(text);
    if (event.invoice) bubble.classList.add('invoice');
    if (event.reply_markup || event.invoice) {
      bubble.classList.add('with-keyboard');
      bubble.append(keyboard(event));
    }
    append(bubble);
  }

  // The server answers each request with the events after Last-Event-ID and ends it;
  // EventSource asks again after the "retry" it was given.
  const source = new EventSource(`/sandbox/events?chat=${chat}`);
  source.addEventListener('message', (message) => {
    const event = JSON.parse(message.data);
    render(event);
    if (event.from === 'bot') refreshBalance();
  });
  // The bot restarted and forgot this chat's events: start over.
  source.addEventListener('reset', () => location.reload());
  source.addEventListener('open', () => document.body.classList.remove('offline'));
  source.addEventListener('error', () => {
    if (source.readyState === EventSource.CLOSED) document.body.classList.add('offline');
  });

  function send(text) {
    if (!text.trim()) return;
    post('/sandbox/api/message', { text }).catch(complain);
  }

  composer.addEventListener('submit', (event) => {
    event.preventDefault();
    send(input.value);
    input.value = '';
    input.focus();
  });
  for (const command of document.querySelectorAll('[data-command]')) {
    command.addEventListener('click', () => send(command.dataset.command));
  }

  refreshBalance();
  input.focus();
})();
