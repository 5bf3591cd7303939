import './styles/index.css';
import { startPage } from './bootstrap';

startPage();
