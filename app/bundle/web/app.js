// A small single-page app: the routes below are drawn here, in the page; the server answers
// every one of them with index.html.
'use strict';

const tasks = [
  { id: 41, title: 'Write the weekly report', done: true },
  { id: 42, title: 'Review the push settings', done: false },
  { id: 43, title: 'Plan the next release', done: false },
];

function element(tag, attributes, ...children) {
  const node = document.createElement(tag);
  for (const [name, value] of Object.entries(attributes || {})) node.setAttribute(name, value);
  for (const child of children) node.append(child);
  return node;
}

function taskList() {
  const list = element('ul', { id: 'tasks' });
  for (const task of tasks) {
    const link = element('a', { href: `/tasks/${task.id}`, 'data-route': '' }, task.title);
    list.append(element('li', { class: task.done ? 'done' : 'open' }, link));
  }
  return [element('h1', { id: 'title' }, 'Tasks'), list];
}

function taskPage(id) {
  const task = tasks.find((candidate) => candidate.id === id);
  if (!task) return notFound();
  return [
    element('h1', { id: 'title' }, `Task ${task.id}`),
    element('p', { id: 'task-title' }, task.title),
    element('p', { id: 'task-state' }, task.done ? 'Done' : 'Open'),
  ];
}

function notFound() {
  return [element('h1', { id: 'title' }, 'Not found'),
    element('p', {}, `Nothing lives at ${location.pathname}.`)];
}

function render() {
  const path = location.pathname;
  const match = /^\/tasks\/(\d+)$/.exec(path);
  let content;
  if (path === '/' || path === '/index.html') content = taskList();
  else if (match) content = taskPage(Number(match[1]));
  else if (path === '/about') content = [element('h1', { id: 'title' }, 'About'),
    element('p', {}, 'Served by the Tessary application on the loopback interface.')];
  else content = notFound();
  const app = document.getElementById('app');
  app.replaceChildren(...content);
  app.setAttribute('data-route', path);
}

document.addEventListener('click', (event) => {
  const link = event.target.closest('a[data-route]');
  if (!link) return;
  event.preventDefault();
  history.pushState(null, '', link.getAttribute('href'));
  render();
});
window.addEventListener('popstate', render);
render();
